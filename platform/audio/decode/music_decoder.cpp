// Tracker module music rendered with libopenmpt: stereo float, played once (no looping). The
// library's music module, loaded the first time a module file is opened.
#include <fcntl.h>
#include <libopenmpt/libopenmpt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/decode/decoder.h"
#include "platform/audio/decode/decoder_modules.h"

namespace kw::audio {

namespace {

DWORD ctypeOf(const char* type) {
    static const struct {
        const char* name;
        DWORD ctype;
    } table[] = {
        {"mod", BASS_CTYPE_MUSIC_MOD}, {"mtm", BASS_CTYPE_MUSIC_MTM}, {"s3m", BASS_CTYPE_MUSIC_S3M},
        {"xm", BASS_CTYPE_MUSIC_XM},   {"it", BASS_CTYPE_MUSIC_IT},   {"mptm", BASS_CTYPE_MUSIC_IT},
        {"mo3", BASS_CTYPE_MUSIC_MO3},
    };
    for (const auto& t : table)
        if (type && !std::strcmp(type, t.name)) return t.ctype;
    return BASS_CTYPE_MUSIC_MOD;
}

std::string metadata(openmpt_module* mod, const char* key) {
    const char* v = openmpt_module_get_metadata(mod, key);
    std::string s = v ? v : "";
    openmpt_free_string(v);
    return s;
}

// No module comes near this size; a larger file (or a device that reads for ever) is not one.
constexpr off_t kMaxModuleBytes = 256 << 20;

// Reads a module file whole: a regular file only, of a size that a module may have.
int readModuleFile(const std::string& path, std::vector<char>* data) {
    int fd = openRegularFile(path);
    if (fd < 0) return BASS_ERROR_FILEOPEN;
    struct stat st {};
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = BASS_ERROR_FILEOPEN;
    else if (st.st_size > kMaxModuleBytes)
        error = BASS_ERROR_FILEFORM;
    if (!error) {
        data->resize(size_t(st.st_size));
        size_t got = 0;
        while (got < data->size()) {
            ssize_t n = ::read(fd, data->data() + got, data->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        data->resize(got);  // a file that shrank meanwhile is read as it now is
    }
    ::close(fd);
    return error;
}

class MusicDecoder final : public Decoder {
public:
    ~MusicDecoder() override {
        if (mod_) openmpt_module_destroy(mod_);
    }

    int open(const std::string& path, uint32_t rate) {
        std::vector<char> data;
        if (int err = readModuleFile(path, &data)) return err;
        mod_ = openmpt_module_create_from_memory2(data.data(), data.size(), openmpt_log_func_silent, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
        if (!mod_) return BASS_ERROR_FILEFORM;
        openmpt_module_set_repeat_count(mod_, 0);
        info_.rate = rate;
        info_.channels = 2;
        info_.ctype = ctypeOf(metadata(mod_, "type").c_str());
        info_.musicName = metadata(mod_, "title");
        // The render ends within a few samples of the computed duration; we answer the computed
        // length and pad or cut the render to it, so length and data always agree.
        length_ = int64_t(std::llround(openmpt_module_get_duration_seconds(mod_) * rate));
        return 0;
    }

    int64_t length() const override { return length_; }

    size_t read(float* out, size_t frames) override {
        frames = size_t(std::min<int64_t>(int64_t(frames), length_ - position_));
        size_t done = 0;
        while (done < frames && !rendered_) {
            size_t n =
                openmpt_module_read_interleaved_float_stereo(mod_, int32_t(info_.rate), frames - done, out + 2 * done);
            if (n == 0) rendered_ = true;
            done += n;
        }
        std::fill(out + 2 * done, out + 2 * frames, 0.0f);
        position_ += int64_t(frames);
        return frames;
    }

    bool seek(int64_t frame) override {
        if (frame < 0 || frame > length_) return false;
        openmpt_module_set_position_seconds(mod_, double(frame) / info_.rate);
        position_ = frame;
        rendered_ = false;
        return true;
    }

private:
    openmpt_module* mod_ = nullptr;
    int64_t length_ = 0;
    int64_t position_ = 0;
    bool rendered_ = false;
};

std::unique_ptr<Decoder> openMusic(const std::string& path, uint32_t rate, int* error) {
    auto decoder = std::make_unique<MusicDecoder>();
    if (int err = decoder->open(path, rate)) {
        *error = err;
        return nullptr;
    }
    return decoder;
}

const MusicCalls kCalls = {MusicCalls::kAbi, openMusic};

}  // namespace

}  // namespace kw::audio

extern "C" __attribute__((visibility("default"))) const void* kw_audio_music_calls() { return &kw::audio::kCalls; }
