// Where a device's mixing thread writes: a sink that takes interleaved float frames at the
// pace of a clock and says how much of what it took is not yet heard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kw::audio {

class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual uint32_t rate() const = 0;
    virtual uint32_t channels() const = 0;
    // Takes all frames, blocking while the buffer is full. `silent` says that nothing plays,
    // so an unpaced sink may rest instead of spinning.
    virtual size_t write(const float* frames, size_t count, bool silent) = 0;
    // Frames taken and not yet heard.
    virtual int64_t latencyFrames() const = 0;
    virtual void interrupt() = 0;
    // True when nothing paces write(): the output's time passes only as fast as it is written.
    virtual bool unpaced() const { return false; }
};

// True when the environment asks for the fast virtual clock (KWAUDIO_CLOCK=fast).
bool fastClockRequested();

}  // namespace kw::audio

namespace kw::audio {

// An output of the device model (by its device id) behind the library's own buffer of
// `bufferFrames` (the device buffer after the mix): blocks are queued there first, so that
// what is heard lags what was mixed by at least that much, also on the unpaced clock. Null when the device cannot be
// opened. A `mixChannels` of 0 mixes for the device's own speakers.
std::unique_ptr<OutputSink> openDeviceSink(uint32_t deviceID, uint32_t rate, uint32_t mixChannels,
                                           int64_t bufferFrames);

}  // namespace kw::audio
