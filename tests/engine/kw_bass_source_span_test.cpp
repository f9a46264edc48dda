// Spans of a file as tracks: their position, length and syncs counted from the span's start, the
// move to the next span of the same file, and contiguous spans that play as the whole file.
#include "engine/KWBassSourceFilePartial.h"
#include "platform/foundation/log.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

using namespace kwtest;
using namespace std::chrono_literals;

namespace {

class SpanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        initLibrary();
        BASS_SetDevice(0);
        delegate_ = std::make_shared<RecordingSourceDelegate>();
        long_ = sparseWav("span-600.wav", 600);
    }
    std::shared_ptr<KWBassSourceFilePartial> span(double start, double length, const std::string& path = {})
    {
        auto source = KWBassSourceFilePartial::initPartialWithURL(fileURL(path.empty() ? long_ : path), true, start, length);
        if (source) source->setDelegate(delegate_);
        return source;
    }
    std::shared_ptr<RecordingSourceDelegate> delegate_;
    std::string long_;
};

TEST_F(SpanTest, ASpanCountsFromItsStartAndReportsItsEnds)
{
    auto source = span(120, 60);
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->loadInMemory()) << "a span is read by the library directly";
    EXPECT_TRUE(source->tryGapless());
    EXPECT_DOUBLE_EQ(source->startPosition(), 120);
    EXPECT_DOUBLE_EQ(source->totalLength(), 60);
    EXPECT_DOUBLE_EQ(source->downloadProgress(), 0);
    BlockRenderer renderer;
    ASSERT_TRUE(renderer.attach(source));
    source->setCurrentPosition(0);  // what the engine does once the mixer has it
    EXPECT_NE(source->partialFileEndSync(), 0u);
    EXPECT_NE(source->partialStartSync(), 0u);
    // Mixer time 0 is the file's 120 s.
    renderer.renderUntil(10, delegate_.get());
    EXPECT_NEAR(source->currentPosition(), 10, 1e-6);
    auto started = delegate_->named("started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NEAR(started[0].at, 0, 0.011);
    renderer.renderUntil(60, delegate_.get());
    auto ended = delegate_->named("partialEnd");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(ended[0].at, 179.91 - 120, 0.011);
    EXPECT_EQ(ended[0].thread, std::this_thread::get_id()) << "at once, on the thread that heard it";
    // The span-end sync is one-shot: the channel plays on into the rest of the file.
    renderer.renderUntil(62, delegate_.get());
    EXPECT_EQ(delegate_->count("partialEnd"), 1u);
    EXPECT_NEAR(source->currentPosition(), 62, 1e-6);
}

TEST_F(SpanTest, SpanSyncsByWhereTheSpanLies)
{
    struct Case {
        double start, length;
        double totalLength;
        bool endSync, startSync;
    } cases[] = {
        {120, 60, 60, true, true},
        {0.05, 10, 10, true, false},       // the file's own start sync reports it
        {500, 99.7, 99.7, false, false},   // ends 0.3 s before the file: the file's end reports it
        {300, 0, 300, false, false},       // to the end of the file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.length);
        auto source = span(c.start, c.length);
        ASSERT_TRUE(source);
        EXPECT_NEAR(source->totalLength(), c.totalLength, 1e-9);
        BlockRenderer renderer;
        ASSERT_TRUE(renderer.attach(source));
        EXPECT_EQ(source->partialFileEndSync() != 0, c.endSync);
        EXPECT_EQ(source->partialStartSync() != 0, c.startSync);
    }
    // Outside a mixer the span-end sync is on the channel itself.
    auto detached = span(1, 0.5);
    ASSERT_TRUE(detached);
    detached->setCurrentPosition(0);
    EXPECT_NE(detached->partialFileEndSync(), 0u);
    EXPECT_EQ(detached->partialStartSync(), 0u);
    readFrames(detached->sourceHandle(), size_t(0.5 * 44100) * 2);
    ASSERT_EQ(delegate_->count("partialEnd"), 1u);
    EXPECT_NEAR(detached->currentPosition(), 0.5, 1e-6);
}

TEST_F(SpanTest, MovingToTheNextSpanSeeksOnlyWhenFarFromIt)
{
    BASS_SetConfig(BASS_CONFIG_BUFFER, 500);
    auto source = span(120, 60);
    ASSERT_TRUE(source);
    int totalLengthChanges = 0, positionChanges = 0;
    auto o1 = source->addObserver("totalLength", [&](const kw::KeyValueChange&) { totalLengthChanges++; });
    auto o2 = source->addObserver("currentPosition", [&](const kw::KeyValueChange&) { positionChanges++; });
    const DWORD channel = source->sourceHandle();
    auto fileSeconds = [&] { return BASS_ChannelBytes2Seconds(channel, BASS_ChannelGetPosition(channel, BASS_POS_BYTE)); };
    BASS_ChannelSetPosition(channel, BASS_ChannelSeconds2Bytes(channel, 179.9), BASS_POS_BYTE);
    // 179.9 + 120 - 120 - 180 - 0.5 = -0.6: under a second away, no seek.
    EXPECT_FALSE(source->reuseWithStartPosition(180, 60));
    EXPECT_NEAR(fileSeconds(), 179.9, 1e-4);
    EXPECT_DOUBLE_EQ(source->startPosition(), 180);
    EXPECT_DOUBLE_EQ(source->totalLength(), 60);
    EXPECT_EQ(totalLengthChanges, 1);
    EXPECT_EQ(positionChanges, 1);
    // From there to a span at 200 s: -20.6, a seek to the new start.
    EXPECT_TRUE(source->reuseWithStartPosition(200, 60));
    EXPECT_NEAR(fileSeconds(), 200, 1e-4);
    EXPECT_NEAR(source->currentPosition(), 0, 1e-4);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 500);
}

TEST_F(SpanTest, ASpanToTheEndTakesTheFilesEndReports)
{
    const std::string ramp = fixture("ramp-44k-2ch.f32.wav");
    auto source = span(2, 0, ramp);
    ASSERT_TRUE(source);
    EXPECT_NEAR(source->totalLength(), 2, 1e-9);
    BlockRenderer renderer;
    ASSERT_TRUE(renderer.attach(source));
    source->setCurrentPosition(0);
    renderer.renderUntil(10, delegate_.get());
    EXPECT_EQ(delegate_->count("partialEnd"), 0u);
    EXPECT_EQ(delegate_->count("gapless"), 1u);  // |2 - 2| < 0.1: its own position and length
    EXPECT_EQ(delegate_->count("finished"), 1u);
}

// Three spans of one file, each moved on to the next as its end is heard: no seek, so what is
// rendered is the file as it is.
TEST_F(SpanTest, ContiguousSpansPlayAsTheWholeFile)
{
    const std::string path = fixture("ramp-44k-2ch.f32.wav");
    auto source = span(0, 1.5, path);
    ASSERT_TRUE(source);
    struct Span {
        double start, length;
    };
    const Span next[] = {{1.5, 1.5}, {3, 0}};
    int moved = 0, seeks = 0;
    delegate_->onPartialEnd = [&](const KWBassSourceDelegate::Source&) {
        const int i = moved++;
        if (i < 2 && source->reuseWithStartPosition(next[i].start, next[i].length)) seeks++;
    };
    BlockRenderer renderer;
    ASSERT_TRUE(renderer.attach(source));
    source->setCurrentPosition(0);
    std::vector<float> out = renderer.renderUntil(10, delegate_.get());
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(seeks, 0);
    EXPECT_DOUBLE_EQ(source->startPosition(), 3);
    EXPECT_EQ(delegate_->count("gapless"), 1u);
    const std::vector<float> expected = ffmpegDecode(path);
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(out[i], expected[i]) << "sample " << i;
}

}  // namespace
