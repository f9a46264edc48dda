// Which decoder opens a file: native FLAC its own, everything else the demuxers'.
#include "platform/audio/decode/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/audio/decode/ffmpeg_decoder.h"
#include "platform/audio/decode/flac_decoder.h"

namespace kw::audio {

namespace {

std::atomic<uint64_t> g_packetsDemuxed{0};

}  // namespace

uint64_t packetsDemuxed() { return g_packetsDemuxed.load(std::memory_order_relaxed); }

void countPacketsDemuxed(uint64_t packets) { g_packetsDemuxed.fetch_add(packets, std::memory_order_relaxed); }

int openRegularFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<Decoder> openFileDecoder(const std::string& path, int* error) {
    if (std::unique_ptr<Decoder> flac = openFlacFileDecoder(path, error)) return flac;
    if (*error) return nullptr;
    return openFfmpegFileDecoder(path, error);
}

std::unique_ptr<Decoder> openStreamDecoder(std::shared_ptr<ByteSource> source, int* error) {
    if (std::unique_ptr<Decoder> flac = openFlacStreamDecoder(&source, error)) return flac;
    if (*error) return nullptr;
    return openFfmpegStreamDecoder(std::move(source), error);
}

}  // namespace kw::audio
