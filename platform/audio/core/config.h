// Process-wide options of the library.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kw::audio {

struct Config {
    std::atomic<uint32_t> bufferMs{500};
    std::atomic<uint32_t> updatePeriodMs{100};
    std::atomic<uint32_t> volumeCurveLog{0};  // 0 linear, 1 logarithmic
    std::atomic<uint32_t> floatDsp{0};
    std::atomic<uint32_t> updateThreads{1};
    std::atomic<uint32_t> resampleQuality{1};
    std::atomic<uint32_t> asyncFileBuffer{65536};
    std::atomic<uint32_t> netTimeoutMs{5000};
    std::atomic<uint32_t> netBufferMs{5000};
    std::atomic<uint32_t> netReadTimeoutMs{0};  // 0: wait for a silent server indefinitely

    static constexpr uint32_t kMaxAsyncFileBuffer = 64u << 20;  // bytes
    static constexpr uint32_t kMaxNetBufferMs = 60000;

    static Config& shared();
};

// The frames of a buffer of `frames` frames of `chans` channels, at most `maxSamples` samples
// (and at least one frame): what bounds the memory a stream's header or an option can ask for.
inline int64_t boundedFrames(int64_t frames, uint32_t chans, int64_t maxSamples) {
    int64_t most = std::max<int64_t>(1, maxSamples / std::max<uint32_t>(1, chans));
    return std::clamp<int64_t>(frames, 1, most);
}
// The most samples one stream decodes ahead (32 MB of floats), and the most its playback
// buffer holds (64 MB).
inline constexpr int64_t kMaxAheadSamples = int64_t(8) << 20;
inline constexpr int64_t kMaxPlaybackSamples = int64_t(16) << 20;

}  // namespace kw::audio
