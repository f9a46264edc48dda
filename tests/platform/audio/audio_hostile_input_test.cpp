// Input a hostile user or a damaged file brings, through every entry family: each ends in an
// error code (or a clean result), never an abort, a hang or a gigabyte allocation.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "platform/audio/core/errors.h"
#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;

namespace {

std::string reproducer(const char* name) {
    return std::string(std::getenv("KW_SOURCE_DIR")) + "/tests/fuzz/corpus/audio_decode/" + name;
}

// The reproducer under another name, as a user's file may carry any extension.
std::string copyAs(const std::string& from, const std::string& name) {
    std::string to = (scratchDir() / name).string();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

long peakRssMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

}  // namespace

// A game-music file whose chip clock no chip has (the emulator asserts on it), and a WAV file
// declaring 2^31 Hz on 8 channels: refused, under their own names and others, with the
// plug-ins loaded and without.
TEST(HostileFiles, ReproducersAreRefusedWithAnError) {
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {reproducer("game-clock-overflow.vgm"), BASS_ERROR_FILEFORM},
        {copyAs(reproducer("game-clock-overflow.vgm"), "clock.mp3"), BASS_ERROR_FILEFORM},
        {reproducer("huge-rate-8ch.wav"), BASS_ERROR_FORMAT},
        {copyAs(reproducer("huge-rate-8ch.wav"), "rate.flac"), BASS_ERROR_FORMAT},
    };
    for (bool plugins : {true, false}) {
        initLibrary(plugins);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path + (plugins ? " with plug-ins" : " without plug-ins"));
            EXPECT_EQ(BASS_StreamCreateFile(FALSE, c.path.c_str(), 0, 0, kFlags), 0u);
            // Without the game-music plug-in its files are not a known format at all.
            EXPECT_EQ(BASS_ErrorGetCode(), !plugins && c.error == BASS_ERROR_FILEFORM ? BASS_ERROR_FILEFORM : c.error);
        }
    }
    initLibrary();
    // The clean game-music fixture still plays.
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("game-psg.vgm").c_str(), 0, 0, kFlags);
    EXPECT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
    BASS_StreamFree(ch);
}

// Game music whose loop the emulator plays for ever (the demuxer states no length for it):
// opened without rendering hours of it, as long as a player plays it (its commands once, then
// the loop once more: 882 + 882 samples here, whatever its header claims), and sought in.
TEST(HostileFiles, GameMusicWithAnEndlessLoopIsAsLongAsAPlayerPlaysIt) {
    initLibrary();
    const auto start = std::chrono::steady_clock::now();
    DWORD ch = BASS_StreamCreateFile(FALSE, reproducer("game-music-slow-open-endless.vgm").c_str(), 0, 0, kFlags);
    ASSERT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
    // A bound far above any machine's opening of a short track, far below a scan of hours.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    EXPECT_EQ(length, QWORD(1764 * 2 * sizeof(float)));
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, length / 2, BASS_POS_BYTE));
    EXPECT_EQ(readAll(ch).size() * sizeof(float), length / 2);
    BASS_StreamFree(ch);
}

// Only regular files are opened, and without waiting: a named pipe that no one writes to would
// hold the opening for ever, a device would be read for ever.
TEST(HostileFiles, StreamsAndModulesOpenOnlyRegularFiles) {
    initLibrary();
    const std::string pipe = (scratchDir() / "pipe.flac").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int streamError, musicError;
    } cases[] = {
        {scratchDir().string(), BASS_ERROR_FILEOPEN, BASS_ERROR_FILEOPEN},
        {pipe, BASS_ERROR_FILEOPEN, BASS_ERROR_FILEOPEN},
        {"/dev/zero", BASS_ERROR_FILEOPEN, BASS_ERROR_FILEOPEN},
        {"/dev/urandom", BASS_ERROR_FILEOPEN, BASS_ERROR_FILEOPEN},
        {"/no/such/module.xm", BASS_ERROR_FILEOPEN, BASS_ERROR_FILEOPEN},
        {reproducer("huge-rate-8ch.wav"), BASS_ERROR_FORMAT, BASS_ERROR_FILEFORM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BASS_StreamCreateFile(FALSE, c.path.c_str(), 0, 0, kFlags), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.streamError);
        EXPECT_EQ(BASS_MusicLoad(FALSE, c.path.c_str(), 0, 0, kFlags, 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.musicError);
    }
    DWORD ch = BASS_MusicLoad(FALSE, fixture("module.xm").c_str(), 0, 0, kFlags, 0);
    EXPECT_NE(ch, 0u);
    BASS_MusicFree(ch);
}

// Options that size buffers take only values in range, so no setting makes a later stream fail.
TEST(HostileOptions, BufferOptionsOutOfRangeAreRefused) {
    initLibrary();
    for (DWORD option : {DWORD(BASS_CONFIG_NET_BUFFER), DWORD(BASS_CONFIG_ASYNCFILE_BUFFER)}) {
        DWORD before = BASS_GetConfig(option);
        EXPECT_FALSE(BASS_SetConfig(option, 0xFFFFFFFF));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
        EXPECT_EQ(BASS_GetConfig(option), before);
    }
}

// Filter parameters that would turn every sample into NaN or infinity are refused.
TEST(HostileOptions, EffectParametersThatBlowUpAreRefused) {
    initLibrary();
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.f32.wav").c_str(), 0, 0, kFlags);
    ASSERT_NE(ch, 0u);
    HFX peak = BASS_ChannelSetFX(ch, BASS_FX_BFX_PEAKEQ, 0);
    HFX biquad = BASS_ChannelSetFX(ch, BASS_FX_BFX_BQF, 1);
    ASSERT_NE(peak, 0u);
    ASSERT_NE(biquad, 0u);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (float gain : {1e30f, -1e30f, nan, inf, 61.0f}) {
        BASS_BFX_PEAKEQ p{0, 1.0f, 0.0f, 1000.0f, gain, -1};
        EXPECT_FALSE(BASS_FXSetParameters(peak, &p)) << gain;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
        BASS_BFX_BQF q{BASS_BFX_BQF_PEAKINGEQ, 1000.0f, gain, 1.0f, 0.0f, 0.0f, -1};
        EXPECT_FALSE(BASS_FXSetParameters(biquad, &q)) << gain;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    }
    for (float bad : {nan, inf, 1e30f}) {
        BASS_BFX_BQF q{BASS_BFX_BQF_LOWSHELF, 1000.0f, 6.0f, bad, 0.0f, 0.5f, -1};
        EXPECT_FALSE(BASS_FXSetParameters(biquad, &q));
        BASS_BFX_BQF s{BASS_BFX_BQF_LOWSHELF, 1000.0f, 60.0f, 0.0f, 0.0f, bad, -1};
        EXPECT_FALSE(BASS_FXSetParameters(biquad, &s));
        BASS_BFX_PEAKEQ p{0, 1.0f, bad, 1000.0f, 3.0f, -1};
        EXPECT_FALSE(BASS_FXSetParameters(peak, &p));
    }
    // In range, the filters work and stay finite.
    BASS_BFX_PEAKEQ p{0, 1.0f, 0.0f, 1000.0f, 12.0f, -1};
    EXPECT_TRUE(BASS_FXSetParameters(peak, &p));
    BASS_BFX_BQF q{BASS_BFX_BQF_HIGHSHELF, 5000.0f, -12.0f, 0.0f, 0.0f, 0.9f, -1};
    EXPECT_TRUE(BASS_FXSetParameters(biquad, &q));
    for (float v : readAll(ch)) ASSERT_TRUE(std::isfinite(v));
    BASS_StreamFree(ch);
}

// Conversions and reads at the edges: a position no byte count holds, a read shorter than one
// frame, and a 16-bit read far longer than the stream, whose scratch follows the data.
TEST(HostileCalls, EdgesOfPositionsAndReads) {
    initLibrary();
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.s16.wav").c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(ch, 0u);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(ch, 1e15), QWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(ch, 1.0), QWORD(44100 * 4));
    int16_t frame[2];
    EXPECT_EQ(BASS_ChannelGetData(ch, frame, 3), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    std::vector<int16_t> all(length / 2 + 16);
    long before = peakRssMb();
    EXPECT_EQ(BASS_ChannelGetData(ch, all.data(), 0x0FFFFFFF), DWORD(length));  // the buffer holds the stream; the
                                                                                // length asked for is only a bound
    EXPECT_LT(peakRssMb() - before, 64) << "MB of scratch for a short stream";
    BASS_StreamFree(ch);
}

// The guard of every C entry point: an exception from inside becomes the call's failure value and
// the memory or unknown error, never a throw into the C caller.
TEST(HostileCalls, ExceptionsBecomeErrorCodes) {
    using kw::audio::guarded;
    EXPECT_EQ(guarded(BOOL(FALSE), []() -> BOOL { throw std::bad_alloc(); }), FALSE);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_MEM);
    EXPECT_EQ(guarded(QWORD(-1), []() -> QWORD { throw std::runtime_error("x"); }), QWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_UNKNOWN);
    EXPECT_EQ(guarded(DWORD(0), [] { return kw::audio::succeed(DWORD(7)); }), 7u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
}
