// kwheard on outputs put together here from two steady tones (the case where a track found one
// period late would still look right sample by sample): an overlap, a silence, sound of no
// track named and a join are told to the frame and agree with the list of silences, a level
// other than 1 is measured, and tracks named out of order are told as such.
#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string kwheard() { return std::getenv("KWHEARD") ? std::getenv("KWHEARD") : "kwheard"; }

struct Outcome {
    int status = -1;
    std::string out;
};

Outcome run(const std::string& command) {
    Outcome r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<float> tone(double hz, int64_t frames) {
    std::vector<float> samples(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i)
        samples[size_t(2 * i)] = samples[size_t(2 * i + 1)] = float(0.3 * std::sin(2 * M_PI * hz * double(i) / 44100));
    return samples;
}

struct Case {
    const char* name;
    int64_t second;  // where the second track starts in the output, in frames
    float level;     // of the second track in the output
    double filled;   // how much of the room between the tracks a tone of no track named fills
    const char* told;
    const char* listed;  // the silence list's line that must agree with what is told
};

class Kwheard : public testing::TestWithParam<Case> {};

// The output: 0.5 s of silence, a 440 Hz tone `a` of 3 s, a 660 Hz tone `b` of 3 s at `second`.
std::string writeOutput(const std::filesystem::path& dir, const Case& c) {
    const int64_t length = 3 * 44100, first = 22050;
    const std::vector<float> toneA = tone(440, length), toneB = tone(660, length);
    kw::test::writeWav((dir / "a.wav").string(), 44100, 2, toneA);
    kw::test::writeWav((dir / "b.wav").string(), 44100, 2, toneB);
    std::vector<float> mix(size_t(c.second + length) * 2, 0.0f);
    for (size_t i = 0; i < toneA.size(); ++i) mix[size_t(first) * 2 + i] += toneA[i];
    for (size_t i = 0; i < toneB.size(); ++i) mix[size_t(c.second) * 2 + i] += c.level * toneB[i];
    if (c.filled > 0) {
        const std::vector<float> unnamed = tone(550, int64_t(c.filled * double(c.second - first - length)));
        for (size_t i = 0; i < unnamed.size(); ++i) mix[size_t(first + length) * 2 + i] += unnamed[i];
    }
    const std::string out = (dir / (std::string(c.name) + ".wav")).string();
    kw::test::writeWav(out, 44100, 2, mix);
    return out;
}

TEST_P(Kwheard, TellsWhereEachTrackStartsAndWhatLiesBetween) {
    const Case& c = GetParam();
    const auto dir = kw::test::scratchDir();
    const std::string out = writeOutput(dir, c), a = (dir / "a.wav").string(), b = (dir / "b.wav").string();

    Outcome r = run("'" + kwheard() + "' '" + out + "' '" + a + "' '" + b + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("starts at 0.500 s (frame 22050)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(frame " + std::to_string(c.second) + ")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.listed), std::string::npos) << r.out;
    char level[32];
    std::snprintf(level, sizeof level, "level %.3f", c.level);
    EXPECT_NE(r.out.find(level), std::string::npos) << r.out;
}

// Named the other way round, the tracks are still found where they play, the order is told,
// and no silence is reported where they play.
TEST_P(Kwheard, TracksNamedOutOfOrderAreToldSo) {
    const Case& c = GetParam();
    const auto dir = kw::test::scratchDir();
    const std::string out = writeOutput(dir, c), a = (dir / "a.wav").string(), b = (dir / "b.wav").string();

    Outcome r = run("'" + kwheard() + "' '" + out + "' '" + b + "' '" + a + "' 2>/dev/null");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("named out of order: the output plays them as 2, 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("track 2 (" + a + "): starts at 0.500 s (frame 22050)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("track 1 (" + b + "): starts at"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("in doubt"), std::string::npos) << r.out;
    if (std::string(c.name) != "Silence") {
        EXPECT_EQ(r.out.find("a silence of 1"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, Kwheard,
    testing::Values(Case{"Overlap", 22050 + 3 * 44100 - 88200, 1.0f, 0, "overlaps track 1 by 2.000 s (88200 frames)",
                         "silence: from 0.000 s for 0.500 s (before track 1)"},
                    Case{"Silence", 22050 + 3 * 44100 + 44100, 1.0f, 0, "after a silence of 1.000 s (44100 frames)",
                         "silence: from 3.500 s for 1.000 s (between tracks 1 and 2)"},
                    Case{"Unnamed", 22050 + 3 * 44100 + 44100, 1.0f, 1,
                         "after 1.000 s (44100 frames) of sound that no track named accounts for",
                         "silence: from 0.000 s for 0.500 s (before track 1)"},
                    Case{"HalfUnnamed", 22050 + 3 * 44100 + 44100, 1.0f, 0.5,
                         "after 1.000 s (44100 frames) that no track named accounts for, 0.500 s of it silent",
                         "silence: from 4.000 s for 0.500 s (between tracks 1 and 2)"},
                    Case{"Join", 22050 + 3 * 44100, 1.0f, 0, "follows track 1 with no gap and no overlap",
                         "silence: from 0.000 s for 0.500 s (before track 1)"},
                    Case{"Louder", 22050 + 3 * 44100 - 441, 1.5f, 0, "overlaps track 1 by 0.010 s (441 frames)",
                         "silence: from 0.000 s for 0.500 s (before track 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Kwheard, HelpGoesToStandardOutput) {
    Outcome r = run("'" + kwheard() + "' --help 2>/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: kwheard", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--span"), std::string::npos) << r.out;
}

TEST(Kwheard, SpanNumbersOutOfRangeAreBadUsage) {
    for (const char* span : {"1e30:1", "1:1e30", "nan:1", "inf:1", "-1:1", "1:-1", "1e7:1e8"}) {
        Outcome r = run("'" + kwheard() + "' out.wav --span " + span + " a.flac 2>&1");
        EXPECT_EQ(r.status, 2) << span << ": " << r.out;
        EXPECT_NE(r.out.find("--span takes START:LENGTH"), std::string::npos) << span << ": " << r.out;
    }
}

TEST(Kwheard, ATrackNotInTheOutputIsAnError) {
    const auto dir = kw::test::scratchDir();
    const std::string silent = (dir / "silent-output.wav").string(), a = (dir / "a-alone.wav").string();
    kw::test::writeWav(silent, 44100, 2, std::vector<float>(44100 * 2, 0.0f));
    kw::test::writeWav(a, 44100, 2, tone(440, 44100));
    Outcome r = run("'" + kwheard() + "' '" + silent + "' '" + a + "' 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("is not in the output"), std::string::npos) << r.out;
}

}  // namespace
