// Spans of a file as tracks, in real time (the engine decides whether to seek from where the
// file is decoded, a buffer ahead of what is heard): the move to the next span of the same file
// on the same source without a break; a span followed by another file, or by nothing, ending at
// its last frame; each span reported started once when heard, and every time it is played; a
// span that starts at or past the end of its file refused.
#include "tests/engine/playlist_test_util.h"

#include <cmath>

using namespace kw::test;

namespace {

constexpr size_t kRate = 44100;

class SpanAdvance : public EngineOnDevice {
protected:
    // Four seconds, each at a level of its own.
    void SetUp() override {
        EngineOnDevice::SetUp();
        path_ = (scratchDir() / "spans.wav").string();
        samples_.resize(4 * kRate * 2);
        for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = 0.05f * float(1 + i / 2 / kRate);
        writeWav(path_, kRate, 2, samples_);
        url_ = kw::URL::fileURLWithPath(path_);
    }
    Track span(const std::string& name, float start, float length) const { return {url_, token(name), start, length}; }
    // The file's samples of the span from `start` lasting `length` seconds.
    std::vector<float> samplesOf(double start, double length) const {
        const auto first = std::ptrdiff_t(std::lround(start * kRate) * 2);
        return {samples_.begin() + first, samples_.begin() + first + std::ptrdiff_t(std::lround(length * kRate) * 2)};
    }
    // What the device wrote from its first sound on holds exactly `expected`, then silence.
    static ::testing::AssertionResult heardExactly(const std::vector<float>& out, const std::vector<float>& expected) {
        const size_t start = firstSound(out);
        if (out.size() < start * 2 + expected.size())
            return ::testing::AssertionFailure()
                   << (out.size() - start * 2) << " samples heard, " << expected.size() << " expected";
        for (size_t i = 0; i < expected.size(); ++i)
            if (out[start * 2 + i] != expected[i])
                return ::testing::AssertionFailure()
                       << "sample " << i << ": " << out[start * 2 + i] << " heard, " << expected[i] << " expected";
        if (const size_t after = firstSound(out, start * 2 + expected.size()); after != out.size() / 2)
            return ::testing::AssertionFailure() << "sound after the end, at sample " << after * 2 - start * 2;
        return ::testing::AssertionSuccess();
    }

    std::string path_;
    std::vector<float> samples_;
    kw::URLRef url_;
};

TEST_F(SpanAdvance, TheNextSpanOfTheFileFollowsSeamlesslyOnTheSameSourceReportedStartedOnce) {
    // The second span is queued whenever asked: at the first span's preload point (where the
    // engine leaves the next span of its own file to the span's end) and at the span's end.
    const Track second = span("second", 2, 2);
    playList({span("first", 0, 2), second, second}, false);
    ASSERT_TRUE(playedToTheEnd(1));
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:first", "started:second", "finished:second"}));
    EXPECT_EQ(host_->lines({"validated"}), std::vector<std::string>{"validated:first"}) << "no source made for it";
    // The whole file, sample for sample, from the first span's start.
    EXPECT_TRUE(heardExactly(heard(), samples_));
}

// What a host sees when the last track is a span inside its file: it is asked for what follows
// (and has nothing), then the span is heard to its last frame, reported finished, and the engine
// stops. Nothing of the file after the span is heard.
TEST_F(SpanAdvance, ALastSpanEndsAtItsLastFrameReportedFinishedAndTheEngineStops) {
    playList({span("only", 1, 2)}, false);
    ASSERT_TRUE(playedToTheEnd(1));
    EXPECT_EQ(host_->lines({"started", "finished"}), (std::vector<std::string>{"started:only", "finished:only"}));
    EXPECT_GE(host_->count("next", "only"), 1u) << "asked for the track after it";
    EXPECT_EQ(host_->count("gaveUp"), 0u);
    EXPECT_TRUE(heardExactly(heard(), samplesOf(1, 2)));
}

// A span followed by another file: the span's last frame, then the file's first, as two whole
// files join; each reported started and finished.
TEST_F(SpanAdvance, ASpanThenAnotherFileJoinAtTheSpansLastFrame) {
    const std::string other = levelsFile("after-span", {0.7f, -0.7f}, 1);
    playList({span("span", 1, 2), track(other, "file")}, false);
    ASSERT_TRUE(playedToTheEnd(2));
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:span", "finished:span", "started:file", "finished:file"}));
    std::vector<float> expected = samplesOf(1, 2);
    for (size_t i = 0; i < kRate; ++i) expected.insert(expected.end(), {0.7f, -0.7f});
    EXPECT_TRUE(heardExactly(heard(), expected));
}

// Every span reports its start once, when it is heard: wherever it starts, also at or just after
// the file's start and as the last span of its file; and again when the host plays it once more
// with the same user info.
struct StartCase {
    const char* name;
    float start, length;
    double replayAt;  // heard seconds into the span where the host plays it again; 0: never
    size_t starts;
};

class SpanStarts : public SpanAdvance, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SpanStarts, ReportedOnceWhenHeardAndEachTimeItIsPlayed) {
    const StartCase& c = GetParam();
    const Track only = span("only", c.start, c.length);
    playList({only}, false);
    if (c.replayAt > 0) {
        ASSERT_TRUE(pumpUntil([&] { return engine_->currentPosition() >= c.replayAt; }));
        engine_->playURL(only.url, only.start, only.length, only.userInfo);
    }
    ASSERT_TRUE(playedToTheEnd(1));
    EXPECT_EQ(host_->lines({"started"}), std::vector<std::string>(c.starts, "started:only"));
    EXPECT_EQ(host_->count("finished"), 1u);
    if (c.replayAt == 0) {
        EXPECT_TRUE(heardExactly(heard(), samplesOf(c.start, c.length)));
    }
}

INSTANTIATE_TEST_SUITE_P(Spans, SpanStarts,
                         ::testing::Values(StartCase{"AtTheFilesStart", 0, 1, 0, 1},
                                           StartCase{"JustAfterTheFilesStart", 0.05f, 1, 0, 1},
                                           StartCase{"TheLastSpanOfItsFile", 3, 1, 0, 1},
                                           StartCase{"PlayedAgainWithTheSameUserInfo", 1, 2, 1.5, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A span that starts at or past the end of its file is no track: the request fails with the
// position error, and nothing is heard.
TEST_F(SpanAdvance, ASpanAtOrPastTheEndOfItsFileIsRefusedWithThePositionError) {
    for (float start : {4.0f, 5.0f, 1e30f}) {
        SCOPED_TRACE(start);
        host_->clear();
        engine_->play();
        engine_->playURL(url_, start, 1, token("beyond"));
        ASSERT_TRUE(pumpUntil([&] { return host_->count("gaveUp") == 1; }));
        EXPECT_EQ(host_->named("gaveUp")[0].error, uint32_t(BASS_ERROR_POSITION));
        EXPECT_EQ(host_->count("validated"), 0u);
        EXPECT_EQ(host_->count("started"), 0u);
    }
    const std::vector<float> out = heard();
    EXPECT_EQ(firstSound(out), out.size() / 2) << "nothing heard";
}

}  // namespace
