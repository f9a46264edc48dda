// kwplay played as a person runs it, rendering on the file output; what it wrote is compared with
// independent decodes (the ffmpeg command): gapless joins, a cross-fade, spans of one file, the
// equaliser, a start position, the volume, a radio stream, exit codes.
//
// Most cases render with the fast clock, which renders the next block only once nothing is left
// for the engine to do, so that the preload of the next track is as far on as in real time (the
// gapless cases run on both clocks). The span and cross-fade cases play in real time; a radio
// stream, too, would run dry at every moment on the fast clock.
#include "tests/support/loopback_server.h"
#include "tests/support/radio_stream.h"
#include "tests/tools/kwplay_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using kw::heard::Audio;
using namespace kw::test;

namespace {

using Clock = std::chrono::steady_clock;

std::string album(const std::string& name) { return kw::test::fixture("kwplay/" + name); }

Played kwplayInRealTime(const std::vector<std::string>& arguments) { return kwplay(arguments, {.fast = false}); }

double rms(const Audio& audio, int64_t from, int64_t frames) {
    double sum = 0;
    for (int64_t i = from * audio.channels; i < (from + frames) * audio.channels; ++i)
        sum += double(audio.samples[size_t(i)]) * audio.samples[size_t(i)];
    return std::sqrt(sum / double(frames * audio.channels));
}

// The track numbers of the start and finish reports, in the order they came: "s1 f1 s2 f2".
std::string startsAndFinishes(const Played& run) {
    std::string order;
    for (const auto& line : run.reports) {
        const bool start = line.rfind("report sourcePlayingStarted ", 0) == 0;
        const bool finish = line.rfind("report sourcePlayingFinished ", 0) == 0;
        if (!start && !finish) continue;
        const size_t track = line.find("track=");
        order += (order.empty() ? "" : " ") + std::string(start ? "s" : "f") +
                 line.substr(track + 6, line.find(' ', track) - track - 6);
    }
    return order;
}

// ---- gapless joins ----------------------------------------------------------------------------

struct JoinCase {
    const char* name;
    const char* second;  // the second half, after short.half1.flac
    double tolerance;    // of the second half against its own decode (0: lossless)
};

class KwplayGapless : public testing::TestWithParam<JoinCase> {};

TEST_P(KwplayGapless, TwoHalvesOfOneRecordingJoinWithNoGapAndNoOverlap) {
    const JoinCase& c = GetParam();
    Played run = kwplayInRealTime({album("short.half1.flac"), album(c.second)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(startsAndFinishes(run), "s1 f1 s2 f2");

    const Audio first = decoded(album("short.half1.flac")), second = decoded(album(c.second));
    const int64_t start = startOf(run.heard, album("short.half1.flac"));
    EXPECT_EQ(largestDifference(run.heard, start, first), 0.0) << "the first half as decoded";
    EXPECT_LE(largestDifference(run.heard, start + first.frames(), second), c.tolerance)
        << "the second half right after the first";
    if (c.tolerance == 0) {
        EXPECT_EQ(largestDifference(run.heard, start, decoded(album("short.flac"))), 0.0) << "the whole recording";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, KwplayGapless,
                         testing::Values(JoinCase{"FlacThenFlac", "short.half2.flac", 0},
                                         JoinCase{"FlacThenMp3", "short.half2.mp3", 1e-6}),
                         [](const auto& info) { return std::string(info.param.name); });

// On the fast clock the output renders the next block only once the engine has nothing left to
// do, so the preload of the next track (its steps on the sync thread, the main queue and a global
// queue) is done before the end of a short track is mixed, however fast the clock: the join is
// as exact as in real time.
struct FastJoinCase {
    const char* name;
    std::string first, second;
    double tolerance;  // of the second half against its own decode (0: lossless)
};

class KwplayGaplessOnTheFastClock : public testing::TestWithParam<FastJoinCase> {};

TEST_P(KwplayGaplessOnTheFastClock, TwoHalvesOfOneRecordingJoinWithNoGapAndNoOverlap) {
    const FastJoinCase& c = GetParam();
    Played run = kwplay({c.first, c.second});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(startsAndFinishes(run), "s1 f1 s2 f2");
    const Audio first = decoded(c.first), second = decoded(c.second);
    const int64_t start = startOf(run.heard, c.first);
    EXPECT_EQ(largestDifference(run.heard, start, first), 0.0) << "the first half as decoded";
    EXPECT_LE(largestDifference(run.heard, start + first.frames(), second), c.tolerance)
        << "the second half right after the first";
    EXPECT_TRUE(kw::heard::silences(run.heard, 64).size() <= 2) << "silence only before and after the tracks";
    EXPECT_EQ(run.err, "") << "a normal run says nothing on standard error";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, KwplayGaplessOnTheFastClock,
    testing::Values(FastJoinCase{"FlacThenFlac", album("short.half1.flac"), album("short.half2.flac"), 0},
                    FastJoinCase{"FlacThenMp3", album("short.half1.flac"), album("short.half2.mp3"), 1e-6},
                    FastJoinCase{"WavThenMp3", kw::test::fixture("ramp-44k-2ch.half1.f32.wav"),
                                 kw::test::fixture("ramp-44k-2ch.half2.cbr.mp3"), 1e-6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KwplayGaplessOnTheFastClock, AHalfAt44100JoinsAHalfAt48000ResampledWithoutAGap) {
    const std::string firstPath = kw::test::fixture("advance/half1.flac");
    Played run = kwplay({firstPath, kw::test::fixture("advance/half2-48k.flac")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(startsAndFinishes(run), "s1 f1 s2 f2");
    const int64_t start = startOf(run.heard, firstPath);
    constexpr int64_t kHalf = 352800;  // 8 s at 44.1 kHz
    ASSERT_GE(run.heard.frames(), start + 2 * kHalf - 1000 + 2);
    // The recording the halves were cut from, at the device's rate: a gap or an overlap of even
    // one frame at the join shifts all of the second half against it. Away from the steps of
    // pitch, which the resampler rounds off.
    auto recording = [](int64_t frame, unsigned ch) {
        const double t = double(frame) / 44100;
        return 0.4 * std::sin(2 * M_PI * ((ch ? 330 : 300) + 40 * std::floor(t)) * t);
    };
    auto error = [&](int64_t lag) {
        double sum = 0;
        size_t n = 0;
        for (int64_t frame = kHalf + 1000; frame < 2 * kHalf - 1000; ++frame) {
            const double t = double(frame) / 44100;
            if (std::fabs(t - std::round(t)) < 0.01) continue;
            for (unsigned ch = 0; ch < 2; ++ch) {
                const double heard = run.heard.samples[size_t((start + frame + lag) * 2 + ch)];
                sum += std::pow(heard - recording(frame, ch), 2);
                ++n;
            }
        }
        return std::sqrt(sum / double(n));
    };
    const double aligned = error(0);
    EXPECT_LT(aligned, 0.002) << "the second half where it belongs";
    for (int64_t lag : {-2, -1, 1, 2}) EXPECT_GT(error(lag), aligned * 2) << "lag " << lag;
}

// ---- cross-fade -------------------------------------------------------------------------------

TEST(KwplayCrossfade, TheNextTrackStartsTwoSecondsBeforeTheEndAndBothPlayAtFullVolume) {
    // Tracks of six seconds: a cross-fade takes at most a third of a track.
    Played run = kwplayInRealTime({"--crossfade", "2", album("album.half1.flac"), album("album.half2.flac")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(startsAndFinishes(run), "s1 s2 f1 f2");
    const auto heard = kw::test::findTracks(run.heard, {{album("album.half1.flac")}, {album("album.half2.flac")}});
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].start, heard[0].start + heard[0].frames - 2 * 44100);
    for (const auto& track : heard) {
        EXPECT_NEAR(track.level, 1.0, 1e-6);
        EXPECT_LE(track.largestDifference, 1e-6);
    }
}

// ---- spans ------------------------------------------------------------------------------------

TEST(KwplaySpans, ThreeContiguousSpansOfOneFileRenderAsTheWholeFile) {
    // In real time: each span moves on at its end as heard, from where the file's channel is.
    const std::string file = album("short.flac");
    Played run = kwplayInRealTime({"--span", "0:2", file, "--span", "2:2", file, "--span", "4:0", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.named("sourcePlayingStarted").size(), 3u);
    const Audio whole = decoded(file);
    EXPECT_EQ(largestDifference(run.heard, startOf(run.heard, file), whole), 0.0);
}

// Nothing but silence from frame `from` on.
bool silentFrom(const Audio& audio, int64_t from) {
    for (size_t i = size_t(std::max<int64_t>(from, 0)) * audio.channels; i < audio.samples.size(); ++i)
        if (audio.samples[i] != 0) return false;
    return true;
}

// A span ends at its last frame, in real time and on the fast clock: as the last track, where
// kwplay then stops, and before another file, which follows at once.
class KwplaySpanEnds : public testing::TestWithParam<bool> {
protected:
    Played play(const std::vector<std::string>& arguments) { return kwplay(arguments, {.fast = GetParam()}); }
};

TEST_P(KwplaySpanEnds, ALastSpanGivesExactlyItsLengthOfSound) {
    const std::string file = kw::test::fixture("long-44k-2ch.flac");
    Played run = play({"--span", "12.34:2", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(startsAndFinishes(run), "s1 f1");
    const Audio span = part(decoded(file), 12.34, 2);
    const int64_t start = startOf(run.heard, file, 12.34, 2);
    EXPECT_EQ(largestDifference(run.heard, start, span), 0.0);
    EXPECT_TRUE(silentFrom(run.heard, start + span.frames())) << "nothing of the file after the span";
}

TEST_P(KwplaySpanEnds, ASpanThenAnotherFileJoinWithNoGapAndNoOverlap) {
    const std::string file = kw::test::fixture("long-44k-2ch.flac"), next = album("short.half1.flac");
    Played run = play({"--span", "10:2", file, next});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(startsAndFinishes(run), "s1 f1 s2 f2");
    const Audio span = part(decoded(file), 10, 2);
    const int64_t start = startOf(run.heard, file, 10, 2);
    EXPECT_EQ(largestDifference(run.heard, start, span), 0.0) << "the span to its last frame";
    EXPECT_EQ(largestDifference(run.heard, start + span.frames(), decoded(next)), 0.0) << "the next file at once";
}

INSTANTIATE_TEST_SUITE_P(Clocks, KwplaySpanEnds, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "FastClock" : "RealTime"); });

TEST(KwplaySpans, ASpanAtOrPastTheEndOfItsFileIsAnErrorAndTheNextTrackPlays) {
    const std::string file = album("short.flac");  // 6 s
    for (const char* span : {"6:1", "7:1", "6:0"}) {
        SCOPED_TRACE(span);
        Played run = kwplay({"--span", span, file, album("quiet.flac")});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("could not play " + file), std::string::npos) << run.err;
        EXPECT_EQ(run.named("gaveUpTryingToReloadURL").size(), 1u);
        EXPECT_EQ(startsAndFinishes(run), "s2 f2");
        const int64_t start = startOf(run.heard, album("quiet.flac"));
        EXPECT_EQ(largestDifference(run.heard, start, decoded(album("quiet.flac"))), 0.0);
        EXPECT_TRUE(silentFrom(run.heard, start + decoded(album("quiet.flac")).frames()));
    }
}

// ---- output settings --------------------------------------------------------------------------

TEST(KwplaySettings, TheEqualiserRaisesItsBandAndLeavesTheOthers) {
    // +6 dB on the 1 kHz band: a 1 kHz tone 6 dB louder, a 100 Hz tone as it was.
    Played run = kwplay({"--eq", "0:0,0,0,0,0,6,0,0,0,0", album("tone-1000.flac"), album("tone-100.flac")});
    ASSERT_EQ(run.status, 0) << run.err;
    const int64_t start = startOf(run.heard, album("tone-1000.flac")), second = 4 * 44100;
    const Audio high = decoded(album("tone-1000.flac")), low = decoded(album("tone-100.flac"));
    // The middle two seconds of each track, away from the filter's settling and the join.
    const double highGain = 20 * std::log10(rms(run.heard, start + 44100, 2 * 44100) / rms(high, 44100, 2 * 44100));
    const double lowGain =
        20 * std::log10(rms(run.heard, start + second + 44100, 2 * 44100) / rms(low, 44100, 2 * 44100));
    EXPECT_NEAR(highGain, 6.0, 0.5);
    EXPECT_NEAR(lowGain, 0.0, 0.5);
}

TEST(KwplaySettings, StartBeginsTheFirstTrackThereWithinOneDeviceBlock) {
    const std::string file = kw::test::fixture("long-44k-2ch.flac");
    Played run = kwplay({"--start", "30", file});
    ASSERT_EQ(run.status, 0) << run.err;
    // The output frame that holds the file's frame at 30 s, and the first frame with sound: the
    // file's frame heard first is that far from 30 s.
    const int64_t wanted = 30 * 44100, block = 441;
    const int64_t at30 = startOf(run.heard, file, 30);
    const int64_t first = kw::test::firstSound(run.heard);
    const int64_t heardFirst = wanted + (first - at30);
    EXPECT_LE(std::abs(heardFirst - wanted), block) << "the first frame heard is the file's frame " << heardFirst;
    // From there on the output is the file, as decoded.
    const Audio whole = decoded(file);
    ASSERT_GE(heardFirst, 0);
    const Audio rest{44100, 2, {whole.samples.begin() + heardFirst * 2, whole.samples.end()}};
    EXPECT_EQ(largestDifference(run.heard, first, rest), 0.0);
}

TEST(KwplaySettings, VolumeAboveAHundredAmplifiesWithoutClipping) {
    Played run = kwplay({"--volume", "150", album("quiet.flac")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LE(largestDifference(run.heard, startOf(run.heard, album("quiet.flac")), decoded(album("quiet.flac")), 1.5),
              1e-6);
}

TEST(KwplaySettings, FollowRateSetsTheDeviceToTheTracksRate) {
    // The file output runs at 44.1 kHz until a 48 kHz track asks for its own rate: then it
    // is heard at 48 kHz, as decoded, not resampled.
    const std::string file = kw::test::fixture("ramp-48k-2ch.flac");
    Played run = kwplay({"--follow-rate", file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.heard.rate, 48000u);
    EXPECT_EQ(run.err, "") << "following the rate is no error";
    const Audio whole = decoded(file, 48000);
    ASSERT_GT(whole.frames(), 0);
    EXPECT_EQ(largestDifference(run.heard, startOf(run.heard, file), whole), 0.0);
}

// ---- a radio stream ---------------------------------------------------------------------------

// An ICY station on the loopback interface: MP3 in a loop, the title after every 8000 bytes,
// another one from the sixteenth block on (a few seconds into playing: the listener's buffer
// holds about ten blocks). Every listener is served at once, on a thread of its own (the engine
// asks for an endless stream anew when it starts playing), until it goes.
class Radio {
public:
    Radio()
        : station_{.head = kw::test::icyHead("icy-name: Loopback Radio\r\nicy-br: 128\r\nicy-metaint: 8000\r\n"
                                             "content-type: audio/mpeg\r\n"),
                   .audio = kw::test::fileBytes(kw::test::fixture("ramp-44k-2ch.cbr.mp3")),
                   .blockBytes = 8000,
                   .titleAt =
                       [](int block) {
                           return std::string("StreamTitle='") + (block < 16 ? "First &amp; Best" : "Second Song") +
                                  "';";
                       },
                   // Faster than 128 kbit/s, so that the titles come soon; the listener's buffer
                   // then holds the pace.
                   .pause = std::chrono::milliseconds(20)},
          server_([this](int fd, const std::string&) { station_.serve(fd); },
                  kw::test::LoopbackServer::eachOnItsOwnThread) {}
    std::string url() const { return server_.url("/stream"); }

private:
    kw::test::RadioStation station_;
    kw::test::LoopbackServer server_;
};

TEST(KwplayRadio, PlaysUntilToldToStopAndReportsTheStationAndEachTitle) {
    // In real time: on the fast clock the stream would run dry at every moment, and stall.
    Radio radio;
    Kwplay process({radio.url()}, {.fast = false});
    const bool titles = process.readUntil([](const Played& run) {
        return run.named("streamTitle").size() >= 2 && !run.named("sourcePlayingStarted").empty();
    });
    process.signal(SIGTERM);
    Played run = process.finish();
    ASSERT_TRUE(titles) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.named("isEndlessStreamURL").size(), 1u);
    ASSERT_EQ(run.named("stationNameFound").size(), 1u);
    EXPECT_NE(run.named("stationNameFound")[0].find("name=\"Loopback Radio\""), std::string::npos);
    ASSERT_FALSE(run.named("urlIsReportingBitrate").empty());
    EXPECT_NE(run.named("urlIsReportingBitrate")[0].find("bitrate=128"), std::string::npos);
    const auto streamTitles = run.named("streamTitle");
    EXPECT_NE(streamTitles[0].find("title=\"First &amp; Best\""), std::string::npos) << streamTitles[0];
    EXPECT_NE(streamTitles[1].find("title=\"Second Song\""), std::string::npos) << streamTitles[1];
    EXPECT_TRUE(run.named("sourcePlayingFinished").empty()) << "a radio stream does not end by itself";
    // It was heard: sound in the output, not silence.
    int64_t sounding = 0;
    for (int64_t i = 0; i < run.heard.frames(); ++i) sounding += run.heard.samples[size_t(2 * i)] != 0;
    EXPECT_GT(sounding, 44100 / 10) << "frames with sound";
}

// Quitting while a stream is still being opened ends its transfer before the process's exit
// frees what the transfer uses (under the sanitizers, a report and a failing exit otherwise).
TEST(KwplayExit, AnInterruptDuringAStuckTLSHandshakeEndsCleanly) {
    // A server that accepts connections and never answers: an https opening stays in its TLS
    // handshake (which never ends the request the server waits for).
    kw::test::LoopbackServer server([](int, const std::string&) {}, kw::test::LoopbackServer::eachOnItsOwnThread);
    Kwplay process({"https://127.0.0.1:" + std::to_string(server.port()) + "/stream.mp3"}, {.fast = false});
    const bool connected = process.readUntil([&](const Played&) { return server.connections() > 0; });
    process.signal(SIGINT);
    Played run = process.finish(std::chrono::seconds(60));
    ASSERT_TRUE(connected) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
}

// ---- exit codes -------------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
};

class KwplayUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(KwplayUsage, BadUsageExitsWithTwoAndPlaysNothing) {
    Played run = kwplay(GetParam().arguments, {.onFileOutput = false});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(run.reports.empty());
    EXPECT_NE(run.err.find("usage: kwplay"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Arguments, KwplayUsage,
                         testing::Values(UsageCase{"NoTrack", {}}, UsageCase{"UnknownOption", {"--loud", "a.flac"}},
                                         UsageCase{"MissingValue", {"a.flac", "--volume"}},
                                         UsageCase{"NotANumber", {"--crossfade", "soon", "a.flac"}},
                                         UsageCase{"NegativeGap", {"--gap", "-1", "a.flac"}},
                                         UsageCase{"NineEqualiserBands", {"--eq", "0:1,2,3,4,5,6,7,8,9", "a.flac"}},
                                         UsageCase{"CrossfeedLevelFour", {"--crossfeed", "4", "a.flac"}},
                                         UsageCase{"BadSpan", {"--span", "4", "a.flac"}},
                                         UsageCase{"SpanOutOfRange", {"--span", "1e30:1", "a.flac"}},
                                         UsageCase{"SpanOfAURL", {"--span", "0:4", "http://127.0.0.1:1/x"}},
                                         UsageCase{"OtherScheme", {"ftp://127.0.0.1/a.mp3"}},
                                         UsageCase{"UnknownDevice", {"--device", "No Such Device", "a.flac"}},
                                         UsageCase{"GapOfDays", {"--gap", "1e9", "a.flac"}},
                                         UsageCase{"CrossfadeOfAnHour", {"--crossfade", "-3600", "a.flac"}},
                                         UsageCase{"VolumeBeyondTheKeys", {"--volume", "1000", "a.flac"}},
                                         UsageCase{"VolumeBeyondFloats", {"--volume", "1e39", "a.flac"}},
                                         UsageCase{"GainBeyondTheEqualiser",
                                                   {"--eq", "0:0,0,0,0,61,0,0,0,0,0", "a.flac"}},
                                         UsageCase{"AutopauseWithoutATerminal", {"--autopause", "a.flac"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that is missing, and a named pipe that no one writes to (opening it for reading would
// wait for a writer for ever): said in plain words, and the next track plays.
TEST(KwplayExit, ATrackThatCannotBePlayedIsSaidInPlainWordsAndTheRestStillPlays) {
    const std::string missing = (kw::test::scratchDir() / "missing.flac").string();
    const std::string pipe = (kw::test::scratchDir() / "pipe.flac").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& [bad, words] : {std::pair{missing, "No such file or directory"}, {pipe, "not a regular file"}}) {
        SCOPED_TRACE(bad);
        Kwplay process({bad, album("quiet.flac")});
        // A hang is told from a slow machine by a bound far above any start-up.
        Played run = process.finish(std::chrono::seconds(60));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(bad + ": " + words), std::string::npos) << run.err;
        EXPECT_EQ(startsAndFinishes(run), "s2 f2");
        EXPECT_EQ(largestDifference(run.heard, startOf(run.heard, album("quiet.flac")), decoded(album("quiet.flac"))),
                  0.0);
    }
}

TEST(KwplayExit, AMissingFileAloneEndsAtOnce) {
    // Bounded by what a start of kwplay takes on this machine now (its libraries loaded).
    auto timed = [](const std::vector<std::string>& arguments) {
        const auto start = Clock::now();
        Played run = kwplay(arguments, {.onFileOutput = false});
        return std::make_pair(run, Clock::now() - start);
    };
    const auto [version, startUp] = timed({"--version"});
    EXPECT_EQ(version.status, 0);
    const auto [run, took] = timed({"/nonexistent.flac"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("/nonexistent.flac: No such file or directory"), std::string::npos) << run.err;
    EXPECT_LT(took, startUp + std::chrono::milliseconds(500));
}

TEST(KwplayExit, FilesThatCanNeverPlayBetweenTwoTracksAddNoSilence) {
    // A folder and a text file named .mp3: neither is tried again a second later.
    const auto folder = kw::test::scratchDir() / "folder.flac";
    std::filesystem::create_directories(folder);
    const std::string text = (kw::test::scratchDir() / "notes.mp3").string();
    std::ofstream(text) << "not audio at all\n";
    const std::string first = album("short.half1.flac"), second = album("short.half2.flac");
    Played run = kwplay({first, folder.string(), text, second});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("folder.flac: Is a directory"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("notes.mp3: not an audio file kwplay can play"), std::string::npos) << run.err;
    EXPECT_EQ(startsAndFinishes(run), "s1 f1 s4 f4");
    const int64_t start = startOf(run.heard, first);
    EXPECT_EQ(largestDifference(run.heard, start, decoded(album("short.flac"))), 0.0) << "the halves joined, no gap";
}

TEST(KwplayExit, AServerThatNeverAnswersIsNamedWhenGivenUp) {
    Played run = kwplay({"http://127.0.0.1:1/none.mp3"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("could not play http://127.0.0.1:1/none.mp3: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("No Error"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("error code"), std::string::npos) << run.err;
}

TEST(KwplayExit, AStartPastTheEndOfTheTrackPlaysNothing) {
    Played run = kwplay({"--start", "60", album("quiet.flac")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("lies past the end of"), std::string::npos) << run.err;
    EXPECT_TRUE(run.named("sourcePlayingStarted").empty());
}

TEST(KwplayExit, HelpAndVersionGoToStandardOutput) {
    for (const char* option : {"-h", "--help", "--version"}) {
        Played run = kwplay({option}, {.onFileOutput = false});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.err, "") << option;
        EXPECT_NE(run.out.find("kwplay"), std::string::npos) << option;
    }
    Played help = kwplay({"--help"}, {.onFileOutput = false});
    EXPECT_NE(help.out.find("16 kHz"), std::string::npos) << "the equaliser's bands";
}

// ---- the fast clock keeps the engine's time ------------------------------------------------------

// The engine's timers run on the time rendered: the waits after a file that cannot be opened,
// and the silent gap after a track over before the next one is loaded, render as long on the
// fast clock as in real time, not as long as the wall clock took.
TEST(KwplayFastClock, TimedWaitsBetweenTracksRenderAsInRealTime) {
    const std::string unreadable = (kw::test::scratchDir() / "unreadable.flac").string();
    std::ofstream(unreadable) << std::string(5000, 'x');
    const std::string brief = kw::test::toneFile(440, 44100, 0.3, 0.25f, 2);  // over before a preload
    const std::string second = album("tone-1000.flac");
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string first;
        double atLeast;  // seconds of silence the engine waits for itself
    } cases[] = {{"a file that cannot be opened between two", {brief, unreadable, second}, brief, 0.0},
                 {"a silent gap after a short track", {"--gap", "1", brief, second}, brief, 1.0}};
    auto silence = [&](const Played& run, const std::string& first) {
        const auto heard = kw::test::findTracks(run.heard, {{first}, {second}});
        if (heard.size() != 2) return -1.0;
        return double(heard[1].start - heard[0].start - heard[0].frames) / 44100;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double fast = silence(kwplay(c.arguments), c.first);
        const double real = silence(kwplayInRealTime(c.arguments), c.first);
        EXPECT_GE(fast, c.atLeast);
        EXPECT_LE(fast, c.atLeast + 0.15) << "the wait and the output's latency";
        EXPECT_NEAR(fast, real, 0.1);
    }
}

TEST(KwplayExit, ListsTheFileOutputWhenOneIsSet) {
    Kwplay process({"--list-devices"}, {.onFileOutput = false});
    Played run = process.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Null Output\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("File Output\n"), std::string::npos) << run.out;
}

}  // namespace
