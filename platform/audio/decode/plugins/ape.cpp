// Monkey's Audio.
#include "platform/audio/decode/plugins/plugin.h"

// The file patterns play no part in claiming, which goes by demuxer and codec names.
static const BASS_PLUGINFORM formats[] = {{BASS_CTYPE_STREAM_APE, "Monkey's Audio", "*.ape;*.mac"}};
static const kw::audio::plugin::Claim claims[] = {{"ape", "ape", BASS_CTYPE_STREAM_APE}};
KW_DEFINE_AUDIO_PLUGIN(0x02040800, formats, claims)
