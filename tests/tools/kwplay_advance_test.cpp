// kwplay's advance from one track to the next as heard on the file output, compared with
// independent decodes (the ffmpeg command): a start position or a right-arrow seek (typed on a
// pseudo-terminal) past the point where the next track is preloaded still joins it without a
// gap, a playlist of short tracks plays each of them once, a silent gap after short tracks is
// the gap to the frame, and a file over HTTP joins the next track as a local one does.
#include "tests/support/loopback_server.h"
#include "tests/tools/kwplay_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kw::heard;
using namespace kw::test;

namespace {

std::string clip(const std::string& name) { return fixture(name); }

// The tracks found in the output, in order; fails the test when one is missing.
std::vector<Heard> find(const Audio& output, const std::vector<TrackSpec>& tracks) {
    const std::vector<Heard> heard = kw::test::findTracks(output, tracks);
    for (const Heard& track : heard) EXPECT_EQ(track.largestDifference, 0.0) << "each track as decoded";
    return heard;
}

// ---- the next track after a jump past its preload point ----------------------------------------

// Two halves of one recording, 8 s each: the next track is preloaded 3 s into the first.
const std::string kFirst = clip("advance/half1.flac"), kSecond = clip("advance/half2.flac");

// The second half as decoded, right after the first half's last second as decoded.
void expectTheHalvesJoined(const Audio& output) {
    const std::vector<Heard> heard = find(output, {{kSecond}});
    ASSERT_EQ(heard.size(), 1u);
    const Audio first = kw::test::decoded(kFirst);
    const int64_t tail = 44100;
    ASSERT_GE(first.frames(), tail);
    EXPECT_EQ(kw::test::largestDifference(output, heard[0].start - tail,
                                          kw::test::part(first, double(first.frames() - tail) / 44100)),
              0.0)
        << "the first half's last second ends where the second half begins";
}

class KwplayJumpPastThePreloadPoint : public testing::TestWithParam<bool> {};

TEST_P(KwplayJumpPastThePreloadPoint, AStartPositionThereKeepsTheJoinGapless) {
    const Played run = kwplay({"--start", "4.5", kFirst, kSecond}, {.fast = GetParam()});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.count("report requiresNextURL track=1"), 1u);
    ASSERT_EQ(run.heardError, "");
    expectTheHalvesJoined(run.heard);
}

INSTANTIATE_TEST_SUITE_P(Clocks, KwplayJumpPastThePreloadPoint, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Fast" : "RealTime"); });

TEST(KwplaySeekPastThePreloadPoint, TheRightArrowKeepsTheJoinGapless) {
    // In real time: the key is typed as soon as the first half is heard, 5 s on from there.
    Kwplay kwplay({kFirst, kSecond}, {.fast = false, .terminal = true});
    ASSERT_TRUE(kwplay.readUntil([](const Played& run) { return run.has("report sourcePlayingStarted"); }));
    kwplay.type("\033[C");
    const Played run = kwplay.finish();
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.count("report requiresNextURL track=1"), 1u);
    ASSERT_EQ(run.heardError, "");
    expectTheHalvesJoined(run.heard);
}

// ---- short tracks ------------------------------------------------------------------------------

class KwplayShortTracks : public testing::TestWithParam<bool> {};

TEST_P(KwplayShortTracks, EachTrackIsPlayedOnce) {
    // Tracks of 1 s, 0.5 s and 50 ms, each of its own pitch: a short track's preload point is
    // mixed before its start is heard.
    const std::vector<std::string> files = {"kwplay/beep-1000ms.flac", "kwplay/beep-500ms.flac",
                                            "kwplay/beep-50ms.flac",   "kwplay/beep-1000ms.flac",
                                            "kwplay/beep-50ms.flac",   "kwplay/beep-500ms.flac"};
    std::vector<std::string> arguments;
    std::vector<TrackSpec> tracks;
    int64_t sum = 0;
    for (const auto& file : files) {
        arguments.push_back(clip(file));
        tracks.push_back({clip(file)});
        sum += file.find("1000ms") != std::string::npos  ? 44100
               : file.find("500ms") != std::string::npos ? 22050
                                                         : 2205;
    }
    const bool fast = GetParam();
    const Played run = kwplay(arguments, {.fast = fast});
    ASSERT_EQ(run.status, 0);
    for (size_t i = 1; i <= files.size(); ++i)
        EXPECT_EQ(
            run.count("report sourcePlayingStarted track=" + std::to_string(i) + " url=file://" + clip(files[i - 1])),
            1u)
            << "track " << i;

    // All the sound there is: each track's once. A tone's own zeros are single frames; its
    // first frame (0) counts with a silence before it.
    ASSERT_EQ(run.heardError, "");
    const Audio& output = run.heard;
    int64_t sound = output.frames();
    for (const auto& [from, frames] : kw::heard::silences(output, 2)) sound -= frames;
    EXPECT_NEAR(double(sound), double(sum), double(files.size()));
    // On the fast clock each next track is preloaded in time, however short: one after the other.
    if (!fast) return;
    const std::vector<Heard> heard = find(output, tracks);
    ASSERT_EQ(heard.size(), files.size());
    for (size_t i = 1; i < heard.size(); ++i)
        EXPECT_EQ(heard[i].start, heard[i - 1].start + heard[i - 1].frames) << "track " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Clocks, KwplayShortTracks, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Fast" : "RealTime"); });

// ---- a silent gap -------------------------------------------------------------------------------

// Short tracks are over in the mixer before the next one is loaded: each next track joins while
// the mixer counts the gap out, its first frame exactly the gap after the last frame before it
// (within a frame beside the track resampled from 48 kHz), on the fast clock.
TEST(KwplayGap, AfterShortTracksTheSilenceIsTheGapToTheFrame) {
    const std::string at48k = kw::test::toneFile(550, 48000, 0.3, 0.25f, 2);
    const std::vector<std::string> files = {clip("kwplay/beep-50ms.flac"), clip("kwplay/beep-500ms.flac"), at48k,
                                            clip("kwplay/beep-1000ms.flac")};
    std::vector<TrackSpec> tracks;
    for (const auto& file : files) tracks.push_back({file});
    for (const double gap : {0.5, 2.0}) {
        SCOPED_TRACE(gap);
        std::vector<std::string> arguments = {"--gap", std::to_string(gap)};
        arguments.insert(arguments.end(), files.begin(), files.end());
        const Played run = kwplay(arguments);
        ASSERT_EQ(run.status, 0);
        ASSERT_EQ(run.heardError, "");
        const std::vector<Heard> heard = kw::test::findTracks(run.heard, tracks);
        ASSERT_EQ(heard.size(), files.size());
        for (size_t i = 1; i < heard.size(); ++i) {
            const int64_t silence = heard[i].start - heard[i - 1].start - heard[i - 1].frames;
            const bool resampled = files[i] == at48k || files[i - 1] == at48k;
            EXPECT_NEAR(double(silence), gap * 44100, resampled ? 1 : 0) << "before track " << i + 1;
        }
    }
}

// ---- a network file ---------------------------------------------------------------------------

// A file served with its length (and ranges) is a network file in each format: played to its
// last frame, then the next track at once, each as decoded, on the fast clock.
TEST(KwplayNetworkFile, EachFormatJoinsTheNextTrackWithoutAGap) {
    const std::string next = clip("net/next.flac");
    for (const char* file : {"net/clip.flac", "net/clip.s16.wav", "net/clip.cbr.mp3", "net/clip.vbr.mp3",
                             "net/clip.ogg", "net/clip.opus"}) {
        SCOPED_TRACE(file);
        kw::test::LoopbackServer server(kw::test::serving({.bytes = kw::test::fileBytes(clip(file)), .ranges = true}),
                                        kw::test::LoopbackServer::eachOnItsOwnThread);
        const Played run = kw::test::kwplay({server.url("/clip"), next});
        ASSERT_EQ(run.status, 0);
        EXPECT_TRUE(run.has("report isNetworkFileURL track=1"));
        ASSERT_EQ(run.heardError, "");
        std::vector<Heard> heard;
        std::string error;
        ASSERT_TRUE(kw::heard::findTracks(run.heard, {{clip(file)}, {next}}, heard, &error)) << error;
        ASSERT_EQ(heard.size(), 2u);
        // The 48 kHz Opus file is resampled on its way out, by another resampler than the
        // reference's: it is found, not matched sample for sample.
        if (std::string(file).find(".opus") == std::string::npos) EXPECT_EQ(heard[0].largestDifference, 0.0);
        EXPECT_EQ(heard[1].largestDifference, 0.0);
        EXPECT_EQ(heard[1].start, heard[0].start + heard[0].frames) << "the next track right after the last frame";
    }
}

}  // namespace
