// Opus in Ogg.
#include "platform/audio/decode/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {{BASS_CTYPE_STREAM_OPUS, "Opus", "*.opus"}};
// A "*" codec here would also take Speex or FLAC in Ogg when loaded first.
static const kw::audio::plugin::Claim claims[] = {{"ogg", "opus", BASS_CTYPE_STREAM_OPUS}};
KW_DEFINE_AUDIO_PLUGIN(0x02041100, formats, claims)
