// Spans of a file as tracks: their position, length and syncs counted from the span's start, the
// move to the next span of the same file, and contiguous spans that play as the whole file. The
// file is ten minutes in which each second has a pitch of its own, so that what is heard tells
// where in the file it came from; it is compared sample by sample with the file's own decode.
#include "engine/KWBassSourceFilePartial.h"
#include "platform/foundation/log.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kRate = 8000;  // the tone file's: one channel

// Second k of the file is a sine of 100 + 5k Hz: its zero crossings over half a second tell k.
int secondHeard(const std::vector<float>& mono, double from, double length = 0.5) {
    const size_t first = size_t(from * kRate), count = size_t(length * kRate);
    if (first + count > mono.size() || first == 0) return -1;
    size_t crossings = 0;
    for (size_t i = first; i < first + count; i++) crossings += (mono[i - 1] < 0) != (mono[i] < 0);
    const double hz = double(crossings) / (2 * length);
    return int(std::lround((hz - 100) / 5));
}

// The heard samples against the file's from `fileSeconds` on.
::testing::AssertionResult sameAsFile(const std::vector<float>& heard, const std::vector<float>& file,
                                      double fileSeconds) {
    const size_t at = size_t(std::lround(fileSeconds * kRate));
    if (at + heard.size() > file.size())
        return ::testing::AssertionFailure()
               << heard.size() << " samples heard, the file has " << file.size() - std::min(at, file.size()) << " from "
               << fileSeconds << " s";
    for (size_t i = 0; i < heard.size(); i++)
        if (heard[i] != file[at + i])
            return ::testing::AssertionFailure()
                   << "sample " << i << " (file second " << (fileSeconds + double(i) / kRate)
                   << ") differs; heard second " << secondHeard(heard, double(i) / kRate);
    return ::testing::AssertionSuccess();
}

class SpanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initLibrary();
        tones_ = new std::string(fixture("sources/tone-per-second-8k-1ch.flac"));
        file_ = new std::vector<float>(decodeDirectly(*tones_));
    }
    void SetUp() override {
        BASS_SetDevice(0);
        BASS_SetConfig(BASS_CONFIG_BUFFER, 500);
        delegate_ = std::make_shared<RecordingSourceDelegate>();
        ASSERT_EQ(file_->size(), 600u * kRate);
    }
    std::shared_ptr<KWBassSourceFilePartial> span(double start, double length) {
        auto source = KWBassSourceFilePartial::initPartialWithURL(fileURL(*tones_), true, start, length);
        if (source) source->setDelegate(delegate_);
        return source;
    }
    static std::string* tones_;
    static std::vector<float>* file_;
    std::shared_ptr<RecordingSourceDelegate> delegate_;
};
std::string* SpanTest::tones_ = nullptr;
std::vector<float>* SpanTest::file_ = nullptr;

TEST_F(SpanTest, ASpanCountsFromItsStartAndReportsItsEnds) {
    auto source = span(120, 60);
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->loadInMemory()) << "a span is read by the library directly";
    EXPECT_TRUE(source->tryGapless());
    EXPECT_DOUBLE_EQ(source->startPosition(), 120);
    EXPECT_DOUBLE_EQ(source->totalLength(), 60);
    EXPECT_DOUBLE_EQ(source->downloadProgress(), 0);
    BlockRenderer renderer(kRate, 1);
    ASSERT_TRUE(renderer.attach(source));
    source->setCurrentPosition(0);  // what the engine does once the mixer has it
    EXPECT_NE(source->partialFileEndSync(), 0u);
    EXPECT_NE(source->partialStartSync(), 0u);
    // Mixer time 0 is the file's 120 s: ten seconds on, the source is at 10 and 130 s is heard.
    std::vector<float> heard = renderer.renderUntil(10.75, delegate_.get());
    EXPECT_NEAR(source->currentPosition(), 10.75, 1e-6);
    EXPECT_EQ(secondHeard(heard, 0.25), 120);
    EXPECT_EQ(secondHeard(heard, 10.25), 130);
    EXPECT_TRUE(sameAsFile(heard, *file_, 120));
    auto started = delegate_->named("started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NEAR(started[0].at, 0, 0.011);
    renderer.renderUntil(60, delegate_.get());
    auto ended = delegate_->named("partialEnd");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(ended[0].at, 179.91 - 120, 0.011);
    EXPECT_EQ(ended[0].thread, std::this_thread::get_id()) << "at once, on the thread that heard it";
    // The span-end sync is one-shot: the channel plays on into the rest of the file.
    heard = renderer.renderUntil(62, delegate_.get());
    EXPECT_EQ(delegate_->count("partialEnd"), 1u);
    EXPECT_NEAR(source->currentPosition(), 62, 1e-6);
    EXPECT_TRUE(sameAsFile(heard, *file_, 180));
}

TEST_F(SpanTest, SpanSyncsByWhereTheSpanLies) {
    struct Case {
        double start, length;
        bool cut;  // its data ends at its end (no next span of the file follows on it)
        double totalLength;
        bool endSync;
        double heard;  // without a span-end sync: how long it plays
    } cases[] = {
        {120, 60, false, 60, true, 0},
        {0, 10, false, 10, true, 0},           // at the file's start: reported started once, not twice
        {0.05, 10, false, 10, true, 0},        // just after it
        {570, 29.7, false, 29.7, false, 30},   // ends 0.3 s before the file: the file's end reports it
        {570, 29.7, true, 29.7, false, 29.7},  // unless cut at its own end
        {570, 0, false, 30, false, 30},        // to the end of the file
        {120, 60, true, 60, false, 60},        // cut at its end: reported as a file's end, there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.length << (c.cut ? " cut" : ""));
        auto source = span(c.start, c.length);
        ASSERT_TRUE(source);
        EXPECT_NEAR(source->totalLength(), c.totalLength, 1e-9);
        BlockRenderer renderer(kRate, 1);
        ASSERT_TRUE(renderer.attach(source));
        source->setEndsAtSpanEnd(c.cut);
        EXPECT_EQ(source->partialFileEndSync() != 0, c.endSync);
        EXPECT_NE(source->partialStartSync(), 0u) << "every span in a mixer reports its own start";
        // Its end is reported by its own sync, or by the file's when its data ends with it.
        source->setCurrentPosition(0);
        delegate_->clear();
        const std::vector<float> heard = renderer.renderUntil(c.totalLength + 1, delegate_.get());
        const auto started = delegate_->named("started");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_NEAR(started[0].at, 0, 0.011) << "when its first frame is rendered";
        EXPECT_EQ(delegate_->count("partialEnd"), c.endSync ? 1u : 0u);
        EXPECT_EQ(delegate_->count("finished"), c.endSync ? 0u : 1u);
        EXPECT_TRUE(sameAsFile(heard, *file_, c.start));
        if (!c.endSync) {
            EXPECT_EQ(heard.size(), size_t(std::lround(c.heard * kRate)));
            EXPECT_EQ(delegate_->count("gapless"), c.heard == c.totalLength ? 1u : 0u) << "only at its own end";
        }
    }
    // Outside a mixer the span-end sync is on the channel itself.
    auto detached = span(1, 0.5);
    ASSERT_TRUE(detached);
    detached->setCurrentPosition(0);
    EXPECT_NE(detached->partialFileEndSync(), 0u);
    EXPECT_EQ(detached->partialStartSync(), 0u);
    EXPECT_TRUE(sameAsFile(readFrames(detached->sourceHandle(), kRate / 2), *file_, 1));
    ASSERT_EQ(delegate_->count("partialEnd"), 1u);
    EXPECT_NEAR(detached->currentPosition(), 0.5, 1e-6);
}

// The channel decodes at 179.9 s of the file with a 500 ms playback buffer, in the span from
// 120 s: the span from 180 s is 0.6 s away and follows without a seek; the one from 200 s is
// 20.6 s away and is sought.
TEST_F(SpanTest, MovingToTheNextSpanSeeksOnlyWhenFarFromIt) {
    auto source = span(120, 60);
    ASSERT_TRUE(source);
    int totalLengthChanges = 0, positionChanges = 0;
    auto o1 = source->addObserver("totalLength", [&](const kw::KeyValueChange&) { totalLengthChanges++; });
    auto o2 = source->addObserver("currentPosition", [&](const kw::KeyValueChange&) { positionChanges++; });
    const DWORD channel = source->sourceHandle();
    BASS_ChannelSetPosition(channel, BASS_ChannelSeconds2Bytes(channel, 179.9), BASS_POS_BYTE);
    EXPECT_FALSE(source->reuseWithStartPosition(180, 60));
    EXPECT_DOUBLE_EQ(source->startPosition(), 180);
    EXPECT_DOUBLE_EQ(source->totalLength(), 60);
    EXPECT_NEAR(source->currentPosition(), -0.1, 1e-9);
    EXPECT_EQ(totalLengthChanges, 1);
    EXPECT_EQ(positionChanges, 1);
    EXPECT_TRUE(sameAsFile(readFrames(channel, kRate), *file_, 179.9)) << "it plays on where it was";

    BASS_ChannelSetPosition(channel, BASS_ChannelSeconds2Bytes(channel, 179.9), BASS_POS_BYTE);
    EXPECT_TRUE(source->reuseWithStartPosition(200, 60));
    EXPECT_NEAR(source->currentPosition(), 0, 1e-9);
    std::vector<float> heard = readFrames(channel, kRate);
    EXPECT_EQ(secondHeard(heard, 0.25), 200);
    EXPECT_TRUE(sameAsFile(heard, *file_, 200));
}

TEST_F(SpanTest, ASpanOfNoLengthRunsToTheFilesEnd) {
    auto source = span(590, 0);
    ASSERT_TRUE(source);
    EXPECT_NEAR(source->totalLength(), 10, 1e-9);
    BlockRenderer renderer(kRate, 1);
    ASSERT_TRUE(renderer.attach(source));
    source->setCurrentPosition(0);
    EXPECT_EQ(source->partialFileEndSync(), 0u);
    std::vector<float> heard = renderer.renderUntil(15, delegate_.get());
    EXPECT_EQ(heard.size(), 10u * kRate);
    EXPECT_TRUE(sameAsFile(heard, *file_, 590));
    EXPECT_EQ(delegate_->count("partialEnd"), 0u);
    EXPECT_EQ(delegate_->count("gapless"), 1u);  // the file's own end
    EXPECT_EQ(delegate_->count("finished"), 1u);
}

// Three spans of one file, each moved on to the next as its end is heard, the last to the end of
// the file: no seek after the first, so what is rendered is the file as it is from the first
// span's start.
TEST_F(SpanTest, ContiguousSpansPlayAsTheFileWithNoGap) {
    auto source = span(540, 20);
    ASSERT_TRUE(source);
    struct Span {
        double start, length;
    };
    const Span next[] = {{560, 20}, {580, 0}};
    std::vector<double> movedAt;
    int seeks = 0;
    BlockRenderer renderer(kRate, 1);
    delegate_->onPartialEnd = [&](const KWBassSourceDelegate::Source&) {
        const size_t i = movedAt.size();
        movedAt.push_back(renderer.seconds());
        if (i < 2 && source->reuseWithStartPosition(next[i].start, next[i].length)) seeks++;
    };
    ASSERT_TRUE(renderer.attach(source));
    source->setCurrentPosition(0);
    std::vector<float> heard = renderer.renderUntil(70, delegate_.get());
    ASSERT_EQ(movedAt.size(), 2u);
    EXPECT_NEAR(movedAt[0], 20 - 0.09, 0.011);
    EXPECT_NEAR(movedAt[1], 40 - 0.09, 0.011);
    EXPECT_EQ(seeks, 0);
    EXPECT_DOUBLE_EQ(source->startPosition(), 580);
    EXPECT_EQ(delegate_->count("gapless"), 1u);
    EXPECT_EQ(heard.size(), 60u * kRate);
    EXPECT_TRUE(sameAsFile(heard, *file_, 540));
}

}  // namespace
