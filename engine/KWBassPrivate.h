// Helpers shared by the files that implement KWBass (see KWBass.h for which file holds what).
// Private to the engine: not installed for hosts.
#pragma once

#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"

#include <cstdint>
#include <memory>

namespace kw::engine {

// The rate a device is set up at: the engine's fixed rate, else the device's own, else 44100.
inline int64_t sampleRateFor(int64_t fixedRate, const std::shared_ptr<KWBassAudioDevice>& device)
{
    if (fixedRate != 0) return fixedRate;
    if (device && device->sampleRate() > 0) return device->sampleRate();
    return 44100;
}

}  // namespace kw::engine
