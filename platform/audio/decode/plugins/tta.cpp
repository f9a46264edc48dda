// True Audio.
#include "platform/audio/decode/plugins/plugin.h"

// The macro takes the count with sizeof, so this must stay an array.
static const BASS_PLUGINFORM formats[] = {{BASS_CTYPE_STREAM_TTA, "TTA", "*.tta"}};
static const kw::audio::plugin::Claim claims[] = {{"tta", "tta", BASS_CTYPE_STREAM_TTA}};
KW_DEFINE_AUDIO_PLUGIN(0x02040500, formats, claims)
