// The decoding modules: FFmpeg's demuxers and decoders, and tracker music, each in a shared
// object of its own that the library loads the first time a file needs it (core/modules.h).
// Their calls answer as the library's own openers do (decoder.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/core/modules.h"
#include "platform/audio/decode/decoder.h"

namespace kw::audio {

// What a decoding module asks of the library: which formats it and its plug-ins claim
// (decode/plugins.h).
struct FormatClaims {
    DWORD (*claimFormat)(const char* container, const char* codec, uint32_t wavTag, HPLUGIN* plugin);
    bool (*containerClaimed)(const char* container);
};

inline constexpr char kFfmpegModule[] = "libKWBass-ffmpeg.so";
inline constexpr char kFfmpegEntry[] = "kw_audio_ffmpeg_calls";
struct FfmpegCalls {
    static constexpr uint32_t kAbi = 1;
    uint32_t abi;
    // Called once, before any other call.
    void (*setClaims)(const FormatClaims* claims);
    std::unique_ptr<Decoder> (*openFile)(const std::string& path, int* error);
    std::unique_ptr<Decoder> (*openStream)(std::shared_ptr<ByteSource> source, int* error);
    uint64_t (*packetsDemuxed)();
};

inline constexpr char kMusicModule[] = "libKWBass-music.so";
inline constexpr char kMusicEntry[] = "kw_audio_music_calls";
struct MusicCalls {
    static constexpr uint32_t kAbi = 1;
    uint32_t abi;
    std::unique_ptr<Decoder> (*openMusic)(const std::string& path, uint32_t rate, int* error);
};

}  // namespace kw::audio
