// The move from one span of a file to the next, in real time (the engine decides whether to
// seek from where the file is decoded, a buffer ahead of what is heard): the same source plays
// on into the next span without a break, and each span is reported started once.
#include "tests/engine/playlist_test_util.h"

using namespace kw::test;

namespace {

class SpanAdvance : public EngineOnDevice {};

TEST_F(SpanAdvance, TheNextSpanOfTheFileFollowsSeamlesslyOnTheSameSourceReportedStartedOnce) {
    // Four seconds, each at a level of its own.
    const std::string path = (scratchDir() / "spans.wav").string();
    std::vector<float> samples(4 * 44100 * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.05f * float(1 + i / 2 / 44100);
    writeWav(path, 44100, 2, samples);
    const kw::URLRef url = kw::URL::fileURLWithPath(path);
    const Track second{url, token("second"), 2, 2};
    // The second span is queued whenever asked: at the file's preload point (where the engine
    // leaves the next span of its own file to the span's end) and at the span's end.
    playList({{url, token("first"), 0, 2}, second, second}, false);
    ASSERT_TRUE(playedToTheEnd(1));
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:first", "started:second", "finished:second"}));
    EXPECT_EQ(host_->lines({"validated"}), std::vector<std::string>{"validated:first"}) << "no source made for it";

    // The whole file, sample for sample, from the first span's start.
    const std::vector<float> out = heard();
    const size_t start = firstSound(out);
    ASSERT_GE(out.size(), start * 2 + samples.size());
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(out[start * 2 + i], samples[i]) << "sample " << i;
    EXPECT_EQ(firstSound(out, start * 2 + samples.size()), out.size() / 2) << "nothing after the file";
}

}  // namespace
