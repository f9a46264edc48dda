// Headphone crossfeed: a DSP procedure that runs each block of a stereo channel through
// libbs2b's crossfeed filter, at one of libbs2b's three published levels. It sits at priority
// 0 in the channel's chain, or at -10 (after every other effect of the output) when asked to
// come last.
//
// Threads: the setters run on the main queue; the procedure runs on the library's mixing
// thread under the channel's lock. Every change of the filter state that the procedure reads
// (a new level, taking the procedure off or moving it) is made under that lock too, and the
// state is closed only once the procedure is gone.
#pragma once

#include "effects/KWDSP.h"
#include "platform/audio/holders.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kw::effects {
class Bs2bFilter;
}

extern "C" {
// The DSP procedure: crossfeeds the block in place, `length` / 8 frames of interleaved stereo
// 32-bit float. `user` is the unit's callback token; nothing happens once its filter is gone.
void __KW_DSPBS2B_callback(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
}

class KWDSPBs2b final : public KWDSP {
public:
    // A unit on `channel`, off; none for channel 0. The filter runs as `procedure`: this unit's
    // own, or another exported name that passes its calls on to it.
    static std::shared_ptr<KWDSPBs2b> initWithChannel(uint32_t channel, DSPPROC* procedure = __KW_DSPBS2B_callback);

    // libbs2b's level for a preset: 1, 2 and 3 as setBS2BPreset takes them; none for others.
    static std::optional<uint32_t> presetLevel(uint64_t preset);
    // Release takes the procedure off (disableBS2B).
    ~KWDSPBs2b() override;

    // 1, 2 or 3 select a level (700 Hz / 4.5 dB, 700 Hz / 6.0 dB, 650 Hz / 9.5 dB) and switch
    // the crossfeed on, or change the level of the running filter in place; 0 switches it off.
    // Other values are refused with a log line and change nothing.
    void setBS2BPreset(uint64_t preset);
    uint64_t BS2BPreset() const { return preset_; }
    // The level in libbs2b's packed form, for the filter opened next and at once for a running
    // one; the preset stays as it was.
    void setBS2BLevel(uint32_t level);

    // YES puts the procedure at priority -10, NO at 0; a procedure in place moves at once.
    void setBS2BLastPriority(bool last);
    bool BS2BLastPriority() const { return lastPriority_; }

    // Puts the procedure on the channel: only on a channel of exactly 2 channels, and only once.
    void enableBS2B();
    // Takes it off and closes the filter.
    void disableBS2B();

    // The procedure's handle (0 when off), the libbs2b level (cut-off in Hz in the low 16 bits,
    // feed in tenths of a dB in the high 16), and the procedure's priority.
    HDSP dsp_bs2b() const { return dsp_.get(); }
    uint32_t dsp_bs2b_level() const { return level_; }
    int32_t fx_bs2b_priority() const { return priority_; }

private:
    KWDSPBs2b(uint32_t channel, DSPPROC* procedure) : KWDSP(channel), procedure_(procedure) {}

    DSPPROC* const procedure_;
    kw::bass::Dsp dsp_;
    // The open filter, and the procedure's target: the procedure holds only a weak reference.
    std::shared_ptr<kw::effects::Bs2bFilter> filter_;
    uint32_t level_ = 0;
    int32_t priority_ = 0;
    uint64_t preset_ = 0;
    bool lastPriority_ = false;
};
