// Reading back a channel's chain of DSP procedures and effects, as it runs: for tests and
// diagnostics that check which members sit on a stream and in which order. A call of its own
// beside the library's BASS-shaped surface (audiolib.h).
#pragma once

#include "platform/audio/audiolib.h"

extern "C" {

// One member of a channel's chain.
struct KWAUDIO_CHAINITEM {
    DWORD handle;  // the HDSP or HFX
    int priority;
    DWORD type;  // the effect's BASS_FX_xxx type; 0 for a DSP procedure
};

// Fills `items` (up to `max` of them; `items` may be null when `max` is 0) with the channel's
// members in the order they run: higher priority first, ties in the order they were added.
// Members removed meanwhile are left out, members added during a pass of the chain are listed
// where they will run. Answers how many members the chain holds, which may exceed `max`; -1
// (with BASS_ERROR_HANDLE) for a handle that is no channel.
DWORD KWAudio_ChannelGetChain(DWORD handle, KWAUDIO_CHAINITEM* items, DWORD max);

}  // extern "C"
