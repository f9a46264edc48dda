// FLAC, native and in Ogg.
#include "platform/audio/decode/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {
    {BASS_CTYPE_STREAM_FLAC, "FLAC", "*.flac"},
    {BASS_CTYPE_STREAM_FLAC_OGG, "Ogg FLAC", "*.oga;*.ogg"},
};
// The container picks the type: "flac" in "ogg" gives the Ogg type, while "vorbis" in "ogg"
// matches no row and gives 0.
static const kw::audio::plugin::Claim claims[] = {
    {"flac", "flac", BASS_CTYPE_STREAM_FLAC},
    {"ogg", "flac", BASS_CTYPE_STREAM_FLAC_OGG},
};
KW_DEFINE_AUDIO_PLUGIN(0x02041000, formats, claims)
