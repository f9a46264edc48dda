// The audio library's opening and decoding of a file held in memory: every demuxer and decoder
// that the built-in formats and the format plug-ins allow (native FLAC's own decoder among
// them), the exact-length scan, reads and seeks; once as a file, once as a stream read only
// once. Any outcome but a crash, a sanitizer report or a hang is fine.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/audio/audiolib.h"
#include "platform/audio/decode/decoder.h"

namespace {

// The bytes of one input, shared by every reader the decoder asks for; or read once, in order.
class MemorySource final : public kw::audio::ByteSource {
public:
    MemorySource(std::shared_ptr<const std::vector<uint8_t>> bytes, bool again)
        : bytes_(std::move(bytes)), again_(again) {}
    size_t read(uint8_t* out, size_t size) override {
        size_t n = std::min(size, bytes_->size() - size_t(pos_));
        if (n) std::memcpy(out, bytes_->data() + pos_, n);
        pos_ += int64_t(n);
        return n;
    }
    int64_t size() const override { return int64_t(bytes_->size()); }
    std::shared_ptr<ByteSource> another() override {
        return again_ ? std::make_shared<MemorySource>(bytes_, true) : nullptr;
    }
    bool seek(int64_t pos) override {
        if (!again_ || pos < 0 || pos > size()) return false;
        pos_ = pos;
        return true;
    }
    int64_t tell() const override { return pos_; }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    bool again_;
    int64_t pos_ = 0;
};

// Enough decoding to pass every header and a few packets, without spending the fuzzer's time
// on long clips.
constexpr size_t kMaxFrames = 1 << 16;

void decode(const std::shared_ptr<const std::vector<uint8_t>>& bytes, bool again) {
    int error = 0;
    std::unique_ptr<kw::audio::Decoder> decoder =
        kw::audio::openStreamDecoder(std::make_shared<MemorySource>(bytes, again), &error);
    if (!decoder) return;
    const uint32_t chans = decoder->info().channels;
    std::vector<float> buffer(size_t(4096) * chans);
    size_t total = 0;
    while (total < kMaxFrames) {
        size_t got = decoder->read(buffer.data(), 4096);
        total += got;
        if (got < 4096) break;
    }
    int64_t length = decoder->length();
    if (length > 0) {
        // Back to the middle and to the start: the paths a seek takes.
        if (decoder->seek(length / 2)) decoder->read(buffer.data(), 1024);
        if (decoder->seek(0)) decoder->read(buffer.data(), 1024);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The format plug-ins, as the engine loads them at start-up; not the library's own modules
    // beside them, which are no plug-ins (a refused one is unloaded, and with it the coverage
    // counters the fuzzer already holds).
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(KW_AUDIO_PLUGIN_DIR, ec))
        if (e.path().extension() == ".so" && e.path().filename().string().rfind("libbass", 0) == 0)
            BASS_PluginLoad(e.path().c_str(), 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    decode(bytes, true);
    decode(bytes, false);
    return 0;
}
