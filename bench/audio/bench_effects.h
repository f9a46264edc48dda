// The effect load both playing benchmarks measure: the volume effect and ten peaking EQ
// bands an octave apart (32 Hz to 16 kHz), alternately +3 and -3 dB.
#pragma once

#include "platform/audio/audiolib.h"

inline void addVolumeAndTenBands(DWORD channel, int volumeChannel, float volume) {
    HFX vol = BASS_ChannelSetFX(channel, BASS_FX_BFX_VOLUME, 1);
    BASS_BFX_VOLUME v{volumeChannel, volume};
    BASS_FXSetParameters(vol, &v);
    HFX eq = BASS_ChannelSetFX(channel, BASS_FX_BFX_PEAKEQ, 0);
    for (int band = 0; band < 10; band++) {
        BASS_BFX_PEAKEQ p{band, 1.0f, 0, 32.0f * float(1 << band), band % 2 ? 3.0f : -3.0f, -1};
        BASS_FXSetParameters(eq, &p);
    }
}
