// The base of every effect unit: an object that sits on one channel of the audio library and
// puts effects or a DSP procedure on it; releasing the unit takes them off again. The unit
// does not own the channel: a channel freed first takes the unit's effects with it, and the
// unit's own removals then fail without harm.
//
// Units are made and driven on the host's main queue; the library applies their effects and
// calls their DSP procedures on its mixing thread. Kinds register their procedures through
// kw::bass::Dsp (platform/audio/holders.h), with a weak reference as the user pointer.
#pragma once

#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>

class KWDSP : public kw::Object {
public:
    // A unit on `channel`; none for channel 0.
    static std::shared_ptr<KWDSP> initWithChannel(uint32_t channel);

    KWDSP(const KWDSP&) = delete;
    KWDSP& operator=(const KWDSP&) = delete;

    // The channel (stream handle) the unit works on.
    uint32_t bassChannel() const { return bassChannel_; }

protected:
    // Kinds are made by their own factories, in a shared_ptr, so that they can hand weak
    // references of themselves (or of their state) to the library's callbacks.
    explicit KWDSP(uint32_t channel) : bassChannel_(channel) {}

private:
    const uint32_t bassChannel_;
};
