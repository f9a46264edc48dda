// Every other format the decoders know: Windows Media, RealAudio, AC-3, raw AAC, Matroska and
// WebM audio, ... Loaded last, so the specific plug-ins claim their formats first.
#include "platform/audio/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {
    {BASS_CTYPE_STREAM_AC3, "AC-3", "*.ac3"},
    {BASS_CTYPE_STREAM_AV, "Other formats", "*.wma;*.asf;*.ra;*.rm;*.aac;*.mka;*.webm;*.dts;*.amr;*.au"},
};
static const kw::audio::plugin::Claim claims[] = {
    {"*", "ac3", BASS_CTYPE_STREAM_AC3},
    {"*", "eac3", BASS_CTYPE_STREAM_AC3},
    {"*", "*", BASS_CTYPE_STREAM_AV},
};
KW_DEFINE_AUDIO_PLUGIN(0x02040100, formats, claims)
