// WAV files of plain PCM read by the library itself, so that playing one loads no decoding module.
// Only files whose reading leaves no choice are taken: any header that a demuxer might read in
// more than one way (a data size of 0 or none, chunks after data of an odd size, a second data
// chunk, formats other than whole bytes of integer or float samples, S/PDIF data in 16-bit PCM)
// goes to the FFmpeg module as before, so that every file gives exactly what it gave there. The
// samples are converted as that path converts them: integers scaled by a power of two, doubles
// rounded to float.
#include "platform/audio/decode/wav_decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kw::audio {

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

enum class Sample { u8, s16, s24, s32, f32, f64 };

// The tail of the sub-format GUID of an extensible header: the format tag takes its first bytes.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct Layout {
    Sample sample;
    uint32_t rate, channels, bytes;  // bytes per sample
    uint32_t bits;                   // the resolution reported: bits per sample
    int64_t dataStart, dataBytes;
};

ssize_t readAt(int fd, void* out, size_t size, int64_t at) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, static_cast<char*>(out) + got, size - got, off_t(at + int64_t(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// The sample kind of a 'fmt ' chunk, or false for anything else.
bool parseFormat(const uint8_t* f, uint32_t size, Layout* layout) {
    if (size < 16) return false;
    uint16_t tag = le16(f);
    const uint32_t channels = le16(f + 2), rate = le32(f + 4), blockAlign = le16(f + 12), bits = le16(f + 14);
    if (tag == 0xFFFE) {
        if (size < 40 || le16(f + 16) < 22 || std::memcmp(f + 26, kGuidTail, sizeof kGuidTail) != 0) return false;
        const uint32_t valid = le16(f + 18);
        // The valid bits, where given, decide the sample size: only those that fill the container.
        if (valid && (valid + 7) / 8 * 8 != bits) return false;
        tag = le16(f + 24);
    } else if (tag != 1 && tag != 3) {
        return false;
    }
    if (tag == 1 && bits == 8)
        layout->sample = Sample::u8;
    else if (tag == 1 && bits == 16)
        layout->sample = Sample::s16;
    else if (tag == 1 && bits == 24)
        layout->sample = Sample::s24;
    else if (tag == 1 && bits == 32)
        layout->sample = Sample::s32;
    else if (tag == 3 && bits == 32)
        layout->sample = Sample::f32;
    else if (tag == 3 && bits == 64)
        layout->sample = Sample::f64;
    else
        return false;
    layout->bytes = bits / 8;
    layout->bits = bits;
    layout->rate = rate;
    layout->channels = channels;
    return channels > 0 && channels <= kMaxFileChannels && rate > 0 && rate <= kMaxFileRate &&
           blockAlign == channels * layout->bytes;
}

// Whether the bytes hold the sync words of S/PDIF-wrapped compressed audio.
bool looksSpdif(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 4 <= n; i++) {
        if ((p[i] == 0x72 && p[i + 1] == 0xF8 && p[i + 2] == 0x1F && p[i + 3] == 0x4E) ||
            (p[i] == 0xF8 && p[i + 1] == 0x72 && p[i + 2] == 0x4E && p[i + 3] == 0x1F))
            return true;
    }
    return false;
}

bool parse(int fd, int64_t fileSize, Layout* layout) {
    uint8_t head[12];
    if (readAt(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    uint16_t formatTag = 0;
    int64_t at = 12;
    for (;;) {
        uint8_t chunk[8];
        if (readAt(fd, chunk, 8, at) != 8) return false;
        const uint32_t size = le32(chunk + 4);
        at += 8;
        if (!std::memcmp(chunk, "fmt ", 4)) {
            if (haveFormat || size > 1024) return false;
            std::vector<uint8_t> f(size);
            if (readAt(fd, f.data(), size, at) != ssize_t(size) || !parseFormat(f.data(), size, layout)) return false;
            formatTag = le16(f.data());
            haveFormat = true;
        } else if (!std::memcmp(chunk, "data", 4)) {
            if (!haveFormat || size == 0 || size == 0xFFFFFFFF) return false;
            // After data of an odd size, chunks may be looked for with or without the pad byte.
            if (size % 2 && at + int64_t(size) + 1 < fileSize) return false;
            layout->dataStart = at;
            layout->dataBytes = std::min<int64_t>(size, fileSize - at);
            at += size;
            break;
        }
        at += int64_t(size) + (size & 1);
    }
    // Chunks after the data: another data chunk would be read on as more of the sound.
    while (at + 8 <= fileSize) {
        uint8_t chunk[8];
        if (readAt(fd, chunk, 8, at) != 8) break;
        if (!std::memcmp(chunk, "data", 4)) return false;
        const uint32_t size = le32(chunk + 4);
        at += 8 + int64_t(size) + (size & 1);
    }
    if (formatTag == 1 && layout->sample == Sample::s16) {
        std::vector<uint8_t> start(size_t(std::min<int64_t>(layout->dataBytes, 1 << 17)));
        if (readAt(fd, start.data(), start.size(), layout->dataStart) != ssize_t(start.size()) ||
            looksSpdif(start.data(), start.size()))
            return false;
    }
    return true;
}

class WavDecoder final : public Decoder {
public:
    WavDecoder(int fd, const Layout& layout, int64_t fileSize) : fd_(fd), layout_(layout), fileSize_(fileSize) {
        info_.rate = layout.rate;
        info_.channels = layout.channels;
        info_.ctype = layout.sample == Sample::f32 || layout.sample == Sample::f64 ? BASS_CTYPE_STREAM_WAV_FLOAT
                                                                                   : BASS_CTYPE_STREAM_WAV_PCM;
        info_.origres = layout.bits;
        frameBytes_ = layout.channels * layout.bytes;
        length_ = layout.dataBytes / frameBytes_;
    }
    ~WavDecoder() override { ::close(fd_); }

    int64_t length() const override { return length_; }

    size_t read(float* out, size_t frames) override {
        frames = size_t(std::min<int64_t>(int64_t(frames), length_ - position_));
        constexpr size_t kChunkFrames = 4096;
        size_t done = 0;
        while (done < frames) {
            const size_t n = std::min(frames - done, kChunkFrames);
            bytes_.resize(n * frameBytes_);
            const int64_t at = layout_.dataStart + (position_ + int64_t(done)) * frameBytes_;
            const size_t got = size_t(std::max<ssize_t>(0, readAt(fd_, bytes_.data(), bytes_.size(), at)));
            convert(bytes_.data(), out + done * layout_.channels, n * layout_.channels);
            // A file cut short since it was opened keeps the length it reported, in silence.
            if (got < bytes_.size()) silenceFrom(out + done * layout_.channels, got / frameBytes_, n);
            done += n;
        }
        position_ += int64_t(done);
        return done;
    }

    bool seek(int64_t frame) override {
        if (frame < 0 || frame > length_) return false;
        position_ = frame;
        return true;
    }

    int64_t filePosition(DWORD mode) const override {
        switch (mode) {
        case BASS_FILEPOS_CURRENT: return position_ * frameBytes_;
        case BASS_FILEPOS_DOWNLOAD:
        case BASS_FILEPOS_END: return fileSize_;
        case BASS_FILEPOS_START: return layout_.dataStart;
        default: return -1;
        }
    }

private:
    void silenceFrom(float* out, size_t from, size_t to) const {
        std::fill(out + from * layout_.channels, out + to * layout_.channels, 0.0f);
    }

    void convert(const uint8_t* in, float* out, size_t samples) const {
        switch (layout_.sample) {
        case Sample::u8:
            for (size_t i = 0; i < samples; i++) out[i] = float(int(in[i]) - 0x80) * (1.0f / (1 << 7));
            break;
        case Sample::s16:
            for (size_t i = 0; i < samples; i++) out[i] = float(int16_t(le16(in + 2 * i))) * (1.0f / (1 << 15));
            break;
        case Sample::s24:
            for (size_t i = 0; i < samples; i++) {
                const uint8_t* p = in + 3 * i;
                const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
                out[i] = float(v) * (1.0f / 2147483648.0f);
            }
            break;
        case Sample::s32:
            for (size_t i = 0; i < samples; i++) out[i] = float(int32_t(le32(in + 4 * i))) * (1.0f / 2147483648.0f);
            break;
        case Sample::f32: std::memcpy(out, in, samples * 4); break;
        case Sample::f64:
            for (size_t i = 0; i < samples; i++) {
                double v;
                std::memcpy(&v, in + 8 * i, 8);
                out[i] = float(v);
            }
            break;
        }
    }

    int fd_;
    Layout layout_;
    int64_t fileSize_;
    int64_t frameBytes_ = 0;
    int64_t length_ = 0;
    int64_t position_ = 0;
    std::vector<uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<Decoder> openWavFile(const std::string& path) {
    const int fd = openRegularFile(path);
    if (fd < 0) return nullptr;
    struct stat st {};
    Layout layout{};
    if (::fstat(fd, &st) != 0 || !parse(fd, st.st_size, &layout) ||
        layout.dataBytes < int64_t(layout.channels * layout.bytes)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<WavDecoder>(fd, layout, st.st_size);
}

}  // namespace kw::audio
