// Helpers shared by the files that implement KWBass (see KWBass.h for which file holds what).
// Private to the engine: not installed for hosts.
#pragma once

#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/user_defaults.h"

#include <cstdint>
#include <memory>

namespace kw::engine {

// The play-process trace ("KWPlayProcessExtendedLog"), read at each line.
inline bool playProcessLog() { return kw::UserDefaults::standardUserDefaults().boolForKey("KWPlayProcessExtendedLog"); }

// The rate a device is set up at: the engine's fixed rate, else the device's own, else 44100.
inline int64_t sampleRateFor(int64_t fixedRate, const std::shared_ptr<KWBassAudioDevice>& device) {
    if (fixedRate != 0) return fixedRate;
    if (device && device->sampleRate() > 0) return device->sampleRate();
    return 44100;
}

// What the engine reads of a source's channel: its channel count, and its length in seconds
// (-1 when the library gives none).
inline int64_t channelsOf(const std::shared_ptr<KWBassSource>& source) {
    BASS_CHANNELINFO info{};
    if (!source || !BASS_ChannelGetInfo(source->sourceHandle(), &info)) return 0;
    return info.chans;
}

inline double totalLengthOf(const std::shared_ptr<KWBassSource>& source) {
    if (!source) return 0;
    const QWORD bytes = BASS_ChannelGetLength(source->sourceHandle(), BASS_POS_BYTE);
    if (bytes == 0 || bytes == QWORD(-1)) return -1;
    return BASS_ChannelBytes2Seconds(source->sourceHandle(), bytes);
}

}  // namespace kw::engine
