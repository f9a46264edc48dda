// Cue-point detection of the file source, on clips the test writes: where a tone starts and
// ends, the refinements of the two modes, the clamping of thresholds and block sizes, and the
// channels it refuses.
#include "engine/KWBassSourceFile.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

using namespace kw::test;

namespace {

// A float WAV of `seconds` whose every channel carries f(t) (t in seconds).
std::string clip(const std::string& name, double seconds, unsigned rate, unsigned chans,
                 const std::function<float(double)>& f) {
    std::string path = (scratchDir() / (name + ".wav")).string();
    std::vector<float> s(size_t(seconds * rate) * chans);
    for (size_t i = 0; i < s.size(); i++) s[i] = f(double(i / chans) / rate);
    writeWav(path, rate, chans, s);
    return path;
}

float sine(double t, double from, double to, double hz, float amp) {
    return t >= from && t < to ? amp * float(std::sin(2 * M_PI * hz * (t - from))) : 0.0f;
}

// Two seconds of digital silence, two of a 0.5 sine, one of silence.
const std::string& silenceToneSilence() {
    static const std::string path =
        clip("cue-silence-tone", 5, 44100, 2, [](double t) { return sine(t, 2, 4, 440, 0.5f); });
    return path;
}

class CuePointTest : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetDevice(0);
    }
    static std::shared_ptr<KWBassSourceFile> open(const std::string& path) {
        auto source = KWBassSourceFile::initWithURL(fileURL(path), false);
        EXPECT_TRUE(source) << path;
        return source;
    }
};

constexpr double kFrame = 1.0 / 44100;

TEST_F(CuePointTest, SilenceThenAToneGivesItsStartAndEndToTheFrameAndPutsThePositionBack) {
    auto source = open(silenceToneSilence());
    ASSERT_TRUE(source);
    const DWORD ch = source->sourceHandle();
    const QWORD position = BASS_ChannelSeconds2Bytes(ch, 1.5);
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, position, BASS_POS_BYTE));
    double in = -1, out = -1;
    ASSERT_TRUE(source->detectCuePointsWithBlockSize(1.0, &in, &out, -40, -40, 0));
    EXPECT_NEAR(in, 2.0, kFrame + 1e-9);
    EXPECT_NEAR(out, 4.0, kFrame + 1e-9);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), position);

    // Either result may be left out; the other is still found.
    double only = -1;
    ASSERT_TRUE(source->detectCuePointsWithBlockSize(1.0, &only, nullptr, -40, -40, 0));
    EXPECT_EQ(only, in);
    only = -1;
    ASSERT_TRUE(source->detectCuePointsWithBlockSize(1.0, nullptr, &only, -40, -40, 0));
    EXPECT_EQ(only, out);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), position);
}

// A mono tone of 50 Hz and amplitude 0.8 from 1 s to 3 s: at -3 dB the first loud frame comes
// a little after the tone's start, the last a little before its end. Mode 1 moves them to the
// rise through zero where the tone starts and the fall into the silence after it; mode 2 to
// where the level is half the threshold.
TEST_F(CuePointTest, ModesMoveThePointsToZeroCrossingsOrToHalfTheThreshold) {
    const std::string path = clip("cue-mono-tone", 4, 44100, 1, [](double t) { return sine(t, 1, 3, 50, 0.8f); });
    auto source = open(path);
    ASSERT_TRUE(source);
    const double th = std::pow(10.0, -3.0 / 20);
    const double w = 2 * M_PI * 50;
    const double loud = std::asin(th / 0.8) / w, half = std::asin(th / 2 / 0.8) / w;  // from a zero crossing
    struct Case {
        int64_t mode;
        double in, out;
    } cases[] = {
        {0, 1 + loud, 3 - loud},
        {1, 1, 3},
        {2, 1 + half, 3 - half},
        {7, 1 + loud, 3 - loud},  // any other mode: no refinement
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        double in = -1, out = -1;
        ASSERT_TRUE(source->detectCuePointsWithBlockSize(1.0, &in, &out, -3, -3, c.mode));
        EXPECT_NEAR(in, c.in, 2 * kFrame);
        EXPECT_NEAR(out, c.out, 2 * kFrame);
    }
}

// Levels rising in steps: -100 dB, -86 dB, a 0.9 sine, then full-scale samples. Thresholds
// below -90 dB count as -90 dB, above 0 dB as 0 dB (only full scale reaches it); nothing loud
// enough gives the whole file.
TEST_F(CuePointTest, ThresholdsAreHeldBetweenMinusNinetyAndZeroDecibels) {
    const std::string path = clip("cue-steps", 4, 44100, 2, [](double t) {
        if (t < 1) return sine(t, 0, 1, 440, 1e-5f);
        if (t < 2) return sine(t, 1, 2, 440, 5e-5f);
        if (t < 3) return sine(t, 2, 3, 440, 0.9f);
        return std::fmod(t * 100, 1.0) < 0.5 ? 1.0f : -1.0f;
    });
    auto source = open(path);
    ASSERT_TRUE(source);
    struct Case {
        double dB, in;
    } cases[] = {{-120, 1}, {-90, 1}, {-40, 2}, {0, 3}, {6, 3}, {std::nan(""), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("dB " + std::to_string(c.dB));
        double in = -1, out = -1;
        ASSERT_TRUE(source->detectCuePointsWithBlockSize(1.0, &in, &out, c.dB, c.dB, 0));
        EXPECT_NEAR(in, c.in, 0.001);
        EXPECT_NEAR(out, 4.0, kFrame + 1e-9);
    }
    auto silent = open(clip("cue-silent", 1.5, 44100, 2, [](double) { return 0.0f; }));
    ASSERT_TRUE(silent);
    double in = -1, out = -1;
    ASSERT_TRUE(silent->detectCuePointsWithBlockSize(0.5, &in, &out, -90, -90, 2));
    EXPECT_EQ(in, 0.0);
    EXPECT_EQ(out, 1.5);
}

// A slow rise (a ramp from 20 s on, in a 35 s mono file at 8 kHz) that reaches the threshold at
// 31.05 s: in mode 2 the cue-in goes back towards half the threshold (at 25.525 s), but never
// before the start of the block holding the hit. Blocks are held between 0.1 s and 30 s.
TEST_F(CuePointTest, BlockSizesAreHeldBetweenATenthAndThirtySeconds) {
    const std::string path =
        clip("cue-ramp", 35, 8000, 1, [](double t) { return t < 20 ? 0.0f : float((t - 20) / 20); });
    auto source = open(path);
    ASSERT_TRUE(source);
    const double dB = 20 * std::log10(0.5525);
    struct Case {
        double block, in;
    } cases[] = {{0.01, 31.0}, {0.1, 31.0}, {20, 25.525}, {30, 30.0}, {60, 30.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block));
        double in = -1;
        ASSERT_TRUE(source->detectCuePointsWithBlockSize(c.block, &in, nullptr, dB, dB, 2));
        EXPECT_NEAR(in, c.in, 0.001);
    }
}

// A file source over a channel of the test's choosing.
class ChannelSource final : public KWBassSourceFile {
public:
    ChannelSource(const std::string& path, DWORD handle) : KWBassSourceFile(fileURL(path)) { setSourceHandle(handle); }
};

struct SizelessFile {
    FILE* f;
};
const BASS_FILEPROCS kSizelessProcs = {
    [](void* u) { fclose(static_cast<SizelessFile*>(u)->f); },
    [](void*) -> QWORD { return 0; },  // the size is not known: nor is the length
    [](void* buffer, DWORD length, void* u) -> DWORD {
        return DWORD(fread(buffer, 1, length, static_cast<SizelessFile*>(u)->f));
    },
    [](QWORD offset, void* u) -> BOOL { return fseek(static_cast<SizelessFile*>(u)->f, long(offset), SEEK_SET) == 0; },
};

// Nothing is written and the channel is not moved where the detection cannot run: no channel,
// one that is not a decoding channel, one of 16-bit samples (the tags-only channel, whose
// samples the scans would misread as floats), and one without a length (an endless stream,
// where neither scan would end).
TEST_F(CuePointTest, RefusesChannelsItCannotScan) {
    const std::string path = silenceToneSilence();
    SizelessFile sizeless{fopen(path.c_str(), "rb")};
    ASSERT_NE(sizeless.f, nullptr);
    const DWORD endless = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT,
                                                    &kSizelessProcs, &sizeless);
    ASSERT_NE(endless, 0u) << BASS_ErrorGetCode();
    ASSERT_EQ(BASS_ChannelGetLength(endless, BASS_POS_BYTE), QWORD(-1));
    struct Case {
        const char* what;
        std::shared_ptr<KWBassSourceFile> source;
    } cases[] = {
        {"no channel", std::make_shared<ChannelSource>(path, 0)},
        {"not decoding",
         std::make_shared<ChannelSource>(path, BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT))},
        {"16-bit samples", KWBassSourceFile::initForTagsWithURL(fileURL(path))},
        {"no length", std::make_shared<ChannelSource>(path, endless)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.source);
        const DWORD ch = c.source->sourceHandle();
        const QWORD before = ch ? BASS_ChannelGetPosition(ch, BASS_POS_BYTE) : 0;
        double in = -7, out = -7;
        EXPECT_FALSE(c.source->detectCuePointsWithBlockSize(1.0, &in, &out, -40, -40, 0));
        EXPECT_EQ(in, -7);
        EXPECT_EQ(out, -7);
        if (ch) {
            EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), before);
        }
    }
}

}  // namespace
