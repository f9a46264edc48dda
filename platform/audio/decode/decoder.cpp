// Which decoder opens a file: native FLAC and plain PCM WAV the library's own (told by their
// first bytes); everything else the demuxers', in the FFmpeg module, loaded the first time one is
// needed.
#include "platform/audio/decode/decoder.h"

#include <atomic>

#include "platform/audio/decode/decoder_modules.h"
#include "platform/audio/decode/flac_decoder.h"
#include "platform/audio/decode/plugins.h"
#include "platform/audio/decode/wav_decoder.h"

namespace kw::audio {

namespace {

std::atomic<uint64_t> g_packetsDemuxed{0};

const FormatClaims kClaims = {claimFormat, containerClaimed};

std::atomic<const FfmpegCalls*> g_ffmpeg{nullptr};

const FfmpegCalls* ffmpeg() {
    static const FfmpegCalls* calls = [] {
        const auto* c = loadModuleTable<FfmpegCalls>(kFfmpegModule, kFfmpegEntry);
        if (c) c->setClaims(&kClaims);
        g_ffmpeg = c;
        return c;
    }();
    return calls;
}

}  // namespace

uint64_t packetsDemuxed() {
    // The module's count only once it is loaded: asking does not load it.
    const FfmpegCalls* calls = g_ffmpeg.load();
    return g_packetsDemuxed.load(std::memory_order_relaxed) + (calls ? calls->packetsDemuxed() : 0);
}

void countPacketsDemuxed(uint64_t packets) { g_packetsDemuxed.fetch_add(packets, std::memory_order_relaxed); }

void loadStreamDecoding() { ffmpeg(); }

std::unique_ptr<Decoder> openFileDecoder(const std::string& path, int* error) {
    if (std::unique_ptr<Decoder> flac = openFlacFileDecoder(path, error)) return flac;
    if (*error) return nullptr;
    if (std::unique_ptr<Decoder> wav = openWavFile(path)) return wav;
    const FfmpegCalls* calls = ffmpeg();
    if (!calls) {
        *error = BASS_ERROR_FILEFORM;
        return nullptr;
    }
    return calls->openFile(path, error);
}

std::unique_ptr<Decoder> openStreamDecoder(std::shared_ptr<ByteSource> source, int* error) {
    if (std::unique_ptr<Decoder> flac = openFlacStreamDecoder(&source, error)) return flac;
    if (*error) return nullptr;
    const FfmpegCalls* calls = ffmpeg();
    if (!calls) {
        *error = BASS_ERROR_FILEFORM;
        return nullptr;
    }
    return calls->openStream(std::move(source), error);
}

std::unique_ptr<Decoder> openMusicDecoder(const std::string& path, uint32_t rate, int* error) {
    static const MusicCalls* calls = loadModuleTable<MusicCalls>(kMusicModule, kMusicEntry);
    if (!calls) {
        *error = BASS_ERROR_FILEFORM;
        return nullptr;
    }
    return calls->openMusic(path, rate, error);
}

}  // namespace kw::audio
