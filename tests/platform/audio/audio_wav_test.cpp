// WAV files read by the library itself, against the same files read through the FFmpeg module:
// the same samples to the bit, length, resolution, type and file positions; and the files whose
// headers leave room for doubt still go to the module.
#include <cstring>
#include <fstream>
#include <random>

#include "platform/audio/decode/decoder_modules.h"
#include "platform/audio/decode/wav_decoder.h"
#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;

namespace {

// Whether the process has mapped a shared object whose name holds `part`.
bool mapped(const char* part) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// First in this program, before anything here loads the module.
TEST(WavNative, PlayingAWavFileLoadsNoDecodingModule) {
    initLibrary();
    for (const char* file : {"tone-44k-1ch.s16.wav", "ramp-44k-2ch.f32.wav", "tone-48k-6ch.s24.wav"}) {
        DWORD ch = BASS_StreamCreateFile(FALSE, fixture(file).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        ASSERT_NE(ch, 0u) << file << ": error " << BASS_ErrorGetCode();
        EXPECT_FALSE(readAll(ch).empty());
        BASS_StreamFree(ch);
    }
    EXPECT_FALSE(mapped("libKWBass-ffmpeg.so"));
    EXPECT_FALSE(mapped("libavformat"));
}

struct WavSpec {
    const char* name;
    uint16_t tag;  // 1 PCM, 3 float, 0xFFFE extensible
    uint16_t bits, channels;
    uint32_t rate = 44100;
    uint16_t validBits = 0;           // extensible only
    uint16_t subTag = 1;              // extensible only
    uint32_t mask = 0;                // extensible only
    size_t dataBytes = 0;             // the sound's bytes (a partial last frame where not whole)
    int64_t statedExtra = 0;          // added to the data size the header states (a cut-off file)
    bool chunkAfter = false;          // a LIST chunk after the data
    bool secondData = false;          // a second data chunk after the first
    const uint8_t* prefix = nullptr;  // the sound's first bytes, where they matter
    size_t prefixBytes = 0;
};

// A WAV file of random sound (floats within twice full scale) as `spec` says.
std::string writeSpec(const WavSpec& s) {
    std::mt19937 random(uint32_t(std::strlen(s.name) * 7919 + s.bits));
    std::vector<uint8_t> sound(s.dataBytes);
    if (s.tag == 3 || (s.tag == 0xFFFE && s.subTag == 3)) {
        std::uniform_real_distribution<double> value(-2.0, 2.0);
        for (size_t at = 0; at + s.bits / 8 <= sound.size(); at += s.bits / 8) {
            if (s.bits == 32) {
                float v = float(value(random));
                std::memcpy(&sound[at], &v, 4);
            } else {
                double v = value(random);
                std::memcpy(&sound[at], &v, 8);
            }
        }
    } else {
        for (auto& b : sound) b = uint8_t(random());
    }
    if (s.prefix) std::memcpy(sound.data(), s.prefix, s.prefixBytes);
    std::string bytes;
    auto u16 = [&](uint32_t v) { bytes.append({char(v), char(v >> 8)}); };
    auto u32 = [&](uint32_t v) { bytes.append({char(v), char(v >> 8), char(v >> 16), char(v >> 24)}); };
    bytes += "RIFF";
    u32(0);  // filled in below
    bytes += "WAVEfmt ";
    const bool extensible = s.tag == 0xFFFE;
    u32(extensible ? 40 : 16);
    u16(s.tag);
    u16(s.channels);
    u32(s.rate);
    u32(s.rate * s.channels * s.bits / 8);
    u16(s.channels * s.bits / 8);
    u16(s.bits);
    if (extensible) {
        u16(22);
        u16(s.validBits);
        u32(s.mask);
        u16(s.subTag);
        bytes.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    bytes += "data";
    u32(uint32_t(int64_t(sound.size()) + s.statedExtra));
    bytes.append(sound.begin(), sound.end());
    if (s.chunkAfter) {
        bytes += "LIST";
        u32(10);
        bytes.append("INFOISFT\x02\x00", 10);
    }
    if (s.secondData) {
        bytes += "data";
        u32(uint32_t(s.channels * s.bits / 8 * 100));
        bytes.append(size_t(s.channels * s.bits / 8 * 100), '\x11');
    }
    const uint32_t riff = uint32_t(bytes.size() - 8);
    std::memcpy(&bytes[4], &riff, 4);
    const std::string path = (scratchDir() / (std::string(s.name) + ".wav")).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

const kw::audio::FfmpegCalls& ffmpegModule() {
    kw::audio::loadStreamDecoding();  // hands the module the library's format claims
    const auto* calls =
        kw::audio::loadModuleTable<kw::audio::FfmpegCalls>(kw::audio::kFfmpegModule, kw::audio::kFfmpegEntry);
    EXPECT_NE(calls, nullptr);
    return *calls;
}

std::vector<float> readWhole(kw::audio::Decoder& d) {
    std::vector<float> out;
    std::vector<float> block(1000 * d.info().channels);
    while (size_t n = d.read(block.data(), 1000))
        out.insert(out.end(), block.begin(), block.begin() + n * d.info().channels);
    return out;
}

constexpr uint8_t kSpdifSync[] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x10};

TEST(WavNative, ReadsWhatTheFfmpegModuleReads) {
    initLibrary();
    const WavSpec specs[] = {
        {.name = "s16-stereo", .tag = 1, .bits = 16, .channels = 2, .dataBytes = 4 * 5000},
        {.name = "s24-mono-48k", .tag = 1, .bits = 24, .channels = 1, .rate = 48000, .dataBytes = 3 * 7001},
        {.name = "s32-stereo", .tag = 1, .bits = 32, .channels = 2, .dataBytes = 8 * 3000},
        {.name = "u8-mono", .tag = 1, .bits = 8, .channels = 1, .dataBytes = 4000},
        {.name = "f32-stereo", .tag = 3, .bits = 32, .channels = 2, .dataBytes = 8 * 3000},
        {.name = "f64-mono", .tag = 3, .bits = 64, .channels = 1, .dataBytes = 8 * 3000},
        {.name = "ext-s24-6ch-valid20",
         .tag = 0xFFFE,
         .bits = 24,
         .channels = 6,
         .rate = 96000,
         .validBits = 20,
         .mask = 0x3F,
         .dataBytes = 18 * 2000},
        {.name = "ext-f32-stereo",
         .tag = 0xFFFE,
         .bits = 32,
         .channels = 2,
         .validBits = 32,
         .subTag = 3,
         .mask = 0x3,
         .dataBytes = 8 * 2000},
        {.name = "ext-s16-mask-mismatch",
         .tag = 0xFFFE,
         .bits = 16,
         .channels = 1,
         .validBits = 16,
         .mask = 0x3,
         .dataBytes = 2 * 3000},
        // The last frame cut in half, with a chunk after the data.
        {.name = "s16-partial-frame",
         .tag = 1,
         .bits = 16,
         .channels = 2,
         .dataBytes = 4 * 3000 + 2,
         .chunkAfter = true},
        // The header states more than the file holds.
        {.name = "s24-cut-off", .tag = 1, .bits = 24, .channels = 2, .dataBytes = 6 * 3000, .statedExtra = 6000},
    };
    const auto& module = ffmpegModule();
    for (const WavSpec& spec : specs) {
        SCOPED_TRACE(spec.name);
        const std::string path = writeSpec(spec);
        std::unique_ptr<kw::audio::Decoder> native = kw::audio::openWavFile(path);
        ASSERT_NE(native, nullptr) << "read by the library itself";
        int error = 0;
        std::unique_ptr<kw::audio::Decoder> reference = module.openFile(path, &error);
        ASSERT_NE(reference, nullptr) << "error " << error;
        const auto &a = native->info(), &b = reference->info();
        EXPECT_EQ(a.rate, b.rate);
        EXPECT_EQ(a.channels, b.channels);
        EXPECT_EQ(a.ctype, b.ctype);
        EXPECT_EQ(a.origres, b.origres);
        EXPECT_EQ(a.plugin, b.plugin);
        EXPECT_EQ(native->length(), reference->length());
        for (DWORD mode : {BASS_FILEPOS_START, BASS_FILEPOS_END})
            EXPECT_EQ(native->filePosition(mode), reference->filePosition(mode)) << "file position " << mode;
        const std::vector<float> whole = readWhole(*native);
        const std::vector<float> expected = readWhole(*reference);
        ASSERT_EQ(whole.size(), expected.size());
        EXPECT_EQ(std::memcmp(whole.data(), expected.data(), whole.size() * sizeof(float)), 0) << "not the same bits";
        // A seek lands on the sample asked for.
        const int64_t at = native->length() / 3 + 1;
        ASSERT_TRUE(native->seek(at));
        std::vector<float> part(100 * a.channels);
        ASSERT_EQ(native->read(part.data(), 100), 100u);
        EXPECT_EQ(std::memcmp(part.data(), whole.data() + at * a.channels, part.size() * sizeof(float)), 0);
    }
}

// Headers that could be read in more than one way are left to the module, which reads them as
// it always has.
TEST(WavNative, LeavesDoubtfulFilesToTheModule) {
    const WavSpec specs[] = {
        {.name = "second-data-chunk", .tag = 1, .bits = 16, .channels = 2, .dataBytes = 4 * 1000, .secondData = true},
        {.name = "twelve-bit", .tag = 1, .bits = 12, .channels = 1, .dataBytes = 2 * 1000},
        {.name = "ext-valid-below-container",
         .tag = 0xFFFE,
         .bits = 24,
         .channels = 2,
         .validBits = 16,
         .mask = 0x3,
         .dataBytes = 6 * 1000},
        {.name = "spdif-in-pcm",
         .tag = 1,
         .bits = 16,
         .channels = 2,
         .dataBytes = 4 * 1000,
         .prefix = kSpdifSync,
         .prefixBytes = sizeof kSpdifSync},
        {.name = "size-unknown",
         .tag = 1,
         .bits = 16,
         .channels = 2,
         .dataBytes = 4 * 1000,
         .statedExtra = -int64_t(4 * 1000)},
        {.name = "no-whole-frame", .tag = 1, .bits = 16, .channels = 2, .dataBytes = 2},
        {.name = "odd-data-then-chunk", .tag = 1, .bits = 24, .channels = 1, .dataBytes = 3 * 1001, .chunkAfter = true},
    };
    for (const WavSpec& spec : specs) {
        SCOPED_TRACE(spec.name);
        EXPECT_EQ(kw::audio::openWavFile(writeSpec(spec)), nullptr);
    }
    EXPECT_EQ(kw::audio::openWavFile(fixture("tone-44k-1ch.flac")), nullptr);
    EXPECT_EQ(kw::audio::openWavFile(fixture("no-such-file.wav")), nullptr);
}

}  // namespace
