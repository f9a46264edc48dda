// Process-wide options of the library.
#pragma once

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

    static Config& shared();
};

}  // namespace kw::audio
