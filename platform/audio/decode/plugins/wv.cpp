// WavPack.
#include "platform/audio/decode/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {{BASS_CTYPE_STREAM_WV, "WavPack", "*.wv"}};
static const kw::audio::plugin::Claim claims[] = {{"wv", "wavpack", BASS_CTYPE_STREAM_WV}};
// The macro's claim lambda captures nothing; it can read the table because that is static.
KW_DEFINE_AUDIO_PLUGIN(0x02041000, formats, claims)
