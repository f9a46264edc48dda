// The format plug-ins loaded by path, and the formats the library opens without one.
#pragma once

#include <cstdint>

#include "platform/audio/audiolib.h"

namespace kw::audio {

// The channel type of a file whose demuxer and codec have these names: built-in formats first,
// then the loaded plug-ins in load order. 0 when no one claims it; *plugin names the claimant.
DWORD claimFormat(const char* container, const char* codec, uint32_t wavTag, HPLUGIN* plugin);

// Whether the library or a loaded plug-in decodes files of this demuxer (by one of its names).
bool containerClaimed(const char* container);

}  // namespace kw::audio
