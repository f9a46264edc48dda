// Speex in Ogg.
#include "platform/audio/decode/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {{BASS_CTYPE_STREAM_SPX, "Speex", "*.spx"}};
// Asked with a null codec, this row answers for "ogg" whatever the file holds.
static const kw::audio::plugin::Claim claims[] = {{"ogg", "speex", BASS_CTYPE_STREAM_SPX}};
KW_DEFINE_AUDIO_PLUGIN(0x02040300, formats, claims)
