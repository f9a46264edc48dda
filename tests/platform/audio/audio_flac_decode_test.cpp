// Native FLAC files through their own decoder: what the demuxer path gives (samples, length,
// type, file offsets) and what an independent decode gives, from files and from byte sources,
// and damaged files that end in an error code or play at their stated length.
#include <algorithm>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "platform/audio/decode/decoder.h"
#include "platform/audio/decode/decoder_modules.h"
#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;
using kw::audio::ByteSource;
using kw::audio::Decoder;

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

// Bytes in memory, read once (no further readers, no seeking) or as a file.
class MemorySource final : public ByteSource {
public:
    MemorySource(std::shared_ptr<const std::vector<uint8_t>> bytes, bool again, bool sized)
        : bytes_(std::move(bytes)), again_(again), sized_(sized) {}
    size_t read(uint8_t* out, size_t size) override {
        size_t n = std::min(size, bytes_->size() - pos_);
        std::memcpy(out, bytes_->data() + pos_, n);
        pos_ += n;
        return n;
    }
    int64_t size() const override { return sized_ ? int64_t(bytes_->size()) : -1; }
    std::shared_ptr<ByteSource> another() override {
        return again_ ? std::make_shared<MemorySource>(bytes_, true, sized_) : nullptr;
    }
    bool seek(int64_t pos) override {
        if (!again_ || pos < 0 || size_t(pos) > bytes_->size()) return false;
        pos_ = size_t(pos);
        return true;
    }
    int64_t tell() const override { return int64_t(pos_); }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    bool again_, sized_;
    size_t pos_ = 0;
};

std::vector<float> decodeAll(Decoder& d) {
    std::vector<float> out, buf(size_t(4096) * d.info().channels);
    while (size_t got = d.read(buf.data(), 4096))
        out.insert(out.end(), buf.begin(), buf.begin() + got * d.info().channels);
    return out;
}

std::vector<float> decodeAt(Decoder& d, int64_t frame, size_t frames) {
    std::vector<float> out(frames * d.info().channels);
    if (!d.seek(frame)) return {};
    out.resize(d.read(out.data(), frames) * d.info().channels);
    return out;
}

struct FlacCase {
    const char* file;
    uint32_t rate, channels, bits;
};

const FlacCase kFlacCases[] = {
    {"ramp-44k-2ch.flac", 44100, 2, 24},
    {"tone-48k-1ch.flac", 48000, 1, 24},
    {"tone-48k-6ch.flac", 48000, 6, 24},
    {"sources/hd-96k-24.flac", 96000, 2, 24},
    {"sources/hd-96k-16.flac", 96000, 2, 16},
    {"sources/tone-per-second-8k-1ch.flac", 8000, 1, 16},
    {"variable-block-44k-2ch.flac", 44100, 2, 16},
    {"tags/pictures.flac", 44100, 2, 24},  // an ID3v2 tag before "fLaC", picture blocks after it
};

class FlacDecodeTest : public ::testing::TestWithParam<FlacCase> {
protected:
    void SetUp() override { initLibrary(); }
};

TEST_P(FlacDecodeTest, GivesWhatTheDemuxerPathGivesBitForBitAndSeeksExactly) {
    const FlacCase& c = GetParam();
    const std::string path = fixture(c.file);
    int error = 0;
    std::unique_ptr<Decoder> native = kw::audio::openFileDecoder(path, &error);
    ASSERT_TRUE(native) << "error " << error;
    kw::audio::loadStreamDecoding();  // hands the FFmpeg module the library's format claims
    const auto* module =
        kw::audio::loadModuleTable<kw::audio::FfmpegCalls>(kw::audio::kFfmpegModule, kw::audio::kFfmpegEntry);
    ASSERT_NE(module, nullptr);
    std::unique_ptr<Decoder> demuxed = module->openFile(path, &error);
    ASSERT_TRUE(demuxed) << "error " << error;
    ASSERT_NE(typeid(*native), typeid(*demuxed)) << "opened natively";
    const auto& ni = native->info();
    const auto& di = demuxed->info();
    EXPECT_EQ(ni.ctype, DWORD(BASS_CTYPE_STREAM_FLAC));
    EXPECT_EQ(ni.ctype, di.ctype);
    EXPECT_EQ(ni.plugin, di.plugin);
    EXPECT_NE(ni.plugin, 0u);
    EXPECT_EQ(ni.rate, c.rate);
    EXPECT_EQ(ni.channels, c.channels);
    EXPECT_EQ(ni.origres, c.bits);
    EXPECT_EQ(ni.origres, di.origres);
    EXPECT_EQ(native->length(), demuxed->length());
    EXPECT_EQ(native->filePosition(BASS_FILEPOS_START), demuxed->filePosition(BASS_FILEPOS_START));
    EXPECT_EQ(native->filePosition(BASS_FILEPOS_END), demuxed->filePosition(BASS_FILEPOS_END));

    const std::vector<float> whole = decodeAll(*native);
    ASSERT_EQ(whole.size(), size_t(native->length()) * c.channels);
    EXPECT_TRUE(whole == decodeAll(*demuxed)) << "the demuxer path's samples";
    EXPECT_TRUE(whole == ffmpegDecode(path)) << "the independent decode's samples";

    // Backwards and forwards, near and far, the start, the last frame, and the very end.
    const int64_t frames = native->length();
    const size_t n = 3000;
    for (int64_t t : {frames / 2 + 17, int64_t(c.rate) / 3 + 5, int64_t(0), frames - 1000, frames * 3 / 4 + 1,
                      frames * 3 / 4 + 900, int64_t(1), frames - 1}) {
        std::vector<float> got = decodeAt(*native, t, n);
        const size_t expect = size_t(std::min<int64_t>(n, frames - t)) * c.channels;
        ASSERT_EQ(got.size(), expect) << "at " << t;
        EXPECT_EQ(0, std::memcmp(got.data(), whole.data() + size_t(t) * c.channels, expect * sizeof(float)))
            << "at frame " << t;
    }
    EXPECT_TRUE(native->seek(frames));
    float scratch[64];
    EXPECT_EQ(native->read(scratch, 64 / c.channels), 0u);
    EXPECT_FALSE(native->seek(frames + 1));
    EXPECT_EQ(decodeAt(*native, 5, 100).size(), 100u * c.channels) << "back from the end";
}

// A byte source decodes like the file where it offers further readers; one read once states its
// length only where its size is known, and moves forward only.
TEST_P(FlacDecodeTest, ByteSourcesGiveTheSameSamples) {
    const FlacCase& c = GetParam();
    const std::string path = fixture(c.file);
    auto bytes = std::make_shared<const std::vector<uint8_t>>(fileBytes(path));
    int error = 0;
    std::unique_ptr<Decoder> file = kw::audio::openFileDecoder(path, &error);
    ASSERT_TRUE(file);
    const std::vector<float> whole = decodeAll(*file);
    const int64_t frames = file->length();
    struct {
        bool again, sized;
        int64_t length;
    } sources[] = {{true, true, frames}, {false, true, frames}, {false, false, -1}};
    for (const auto& s : sources) {
        SCOPED_TRACE(testing::Message() << "again " << s.again << " sized " << s.sized);
        std::unique_ptr<Decoder> d =
            kw::audio::openStreamDecoder(std::make_shared<MemorySource>(bytes, s.again, s.sized), &error);
        ASSERT_TRUE(d) << "error " << error;
        EXPECT_EQ(d->info().ctype, DWORD(BASS_CTYPE_STREAM_FLAC));
        EXPECT_EQ(d->length(), s.length);
        const int64_t t = frames / 3 + 11;
        std::vector<float> got = decodeAt(*d, t, 2000);
        ASSERT_EQ(got.size(), 2000u * c.channels);
        EXPECT_EQ(0, std::memcmp(got.data(), whole.data() + size_t(t) * c.channels, got.size() * sizeof(float)));
        EXPECT_EQ(d->seek(5), s.again) << "back only where the source can be read again";
        if (s.again) {
            d->seek(0);
            EXPECT_TRUE(decodeAll(*d) == whole);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FlacDecodeTest, ::testing::ValuesIn(kFlacCases), [](const auto& info) {
    std::string n = info.param.file;
    std::replace_if(
        n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return n;
});

// A file made from the clean ramp with its bytes changed.
struct Damage {
    const char* what;
    void (*apply)(std::vector<uint8_t>& b);
    int error;                  // 0: the file plays, at its stated length
    bool keepsItsPlace = true;  // the sound that is left plays where it belongs
};

// STREAMINFO's fields, in a file without tags before it: block sizes at 8 and 10, then 20 bits of
// rate, 3 of channels, 5 of bit depth and 36 of length from 18.
const Damage kDamage[] = {
    {"cut inside the header", [](std::vector<uint8_t>& b) { b.resize(30); }, BASS_ERROR_FILEFORM},
    {"no sample rate",
     [](std::vector<uint8_t>& b) {
         b[18] = b[19] = 0;
         b[20] &= 0x0F;
     },
     BASS_ERROR_FORMAT},
    {"a bit depth of 2",
     [](std::vector<uint8_t>& b) {
         b[20] &= 0xFE;
         b[21] = uint8_t((b[21] & 0x0F) | 0x10);
     },
     BASS_ERROR_CODEC},
    {"blocks below 16 samples",
     [](std::vector<uint8_t>& b) {
         b[8] = b[9] = b[10] = 0;
         b[11] = 8;
     },
     BASS_ERROR_CODEC},
    {"a rate of a megahertz",
     [](std::vector<uint8_t>& b) {
         b[18] = 0xF4;
         b[19] = 0x24;
         b[20] &= 0x0F;
     },
     BASS_ERROR_FORMAT},
    {"the largest block size stated", [](std::vector<uint8_t>& b) { std::fill(b.begin() + 8, b.begin() + 12, 0xFF); },
     0},
    {"cut in the middle", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, 0},
    {"a frame overwritten", [](std::vector<uint8_t>& b) { std::fill(b.begin() + 40000, b.begin() + 40100, 0x5A); }, 0},
};

TEST(FlacDamage, EndsInAnErrorCodeOrPlaysAtItsStatedLength) {
    initLibrary();
    const std::string clean = fixture("ramp-44k-2ch.flac");
    int error = 0;
    std::unique_ptr<Decoder> reference = kw::audio::openFileDecoder(clean, &error);
    ASSERT_TRUE(reference);
    const std::vector<float> whole = decodeAll(*reference);
    for (const Damage& d : kDamage) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> bytes = fileBytes(clean);
        d.apply(bytes);
        const std::string path = (scratchDir() / "damaged.flac").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        error = 0;
        std::unique_ptr<Decoder> decoder = kw::audio::openFileDecoder(path, &error);
        EXPECT_EQ(error, d.error);
        if (d.error) {
            EXPECT_FALSE(decoder);
            continue;
        }
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->length(), reference->length());
        const std::vector<float> got = decodeAll(*decoder);
        ASSERT_EQ(got.size(), whole.size());
        // A seek lands where a plain read does (by search, or by decoding up to it).
        const int64_t middle = decoder->length() / 2 + 3;
        EXPECT_TRUE(decodeAt(*decoder, middle, 1000) ==
                    std::vector<float>(got.begin() + middle * 2, got.begin() + (middle + 1000) * 2));
        // Where the sound differs it is silence: all that follows a cut, or at most the two
        // frames (of 4608 samples) that damage in one frame reaches.
        auto first = std::mismatch(got.begin(), got.end(), whole.begin()).first;
        if (first == got.end()) continue;
        auto last = std::mismatch(got.rbegin(), got.rend(), whole.rbegin()).first.base();
        EXPECT_TRUE(std::all_of(first, last, [](float v) { return v == 0.0f; }));
        if (last != got.end()) EXPECT_LE(last - first, 2 * 4608 * 2);
    }
}

}  // namespace
