// Musepack, stream versions 7 and 8.
#include "platform/audio/decode/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {{BASS_CTYPE_STREAM_MPC, "Musepack", "*.mpc;*.mpp;*.mp+"}};
// Each demuxer goes with its own codec: "mpc" with "musepack8" matches neither row, so the claim
// answers 0.
static const kw::audio::plugin::Claim claims[] = {
    {"mpc", "musepack7", BASS_CTYPE_STREAM_MPC},
    {"mpc8", "musepack8", BASS_CTYPE_STREAM_MPC},
};
KW_DEFINE_AUDIO_PLUGIN(0x02040700, formats, claims)
