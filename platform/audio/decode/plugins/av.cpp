// The formats no specific plug-in covers: Windows Media, RealAudio, AC-3 and DTS, raw AAC,
// Matroska and WebM audio, AMR, Sun audio. Claims by container, so that the formats of the
// other plug-ins stay theirs (a missing plug-in must disable its formats, not hand them here).
#include "platform/audio/decode/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {
    {BASS_CTYPE_STREAM_AC3, "AC-3", "*.ac3"},
    {BASS_CTYPE_STREAM_AV, "Other formats", "*.wma;*.asf;*.ra;*.rm;*.aac;*.mka;*.webm;*.dts;*.amr;*.au"},
};
static const kw::audio::plugin::Claim claims[] = {
    {"ac3", "*", BASS_CTYPE_STREAM_AC3},  {"eac3", "*", BASS_CTYPE_STREAM_AC3},    {"*", "ac3", BASS_CTYPE_STREAM_AC3},
    {"*", "eac3", BASS_CTYPE_STREAM_AC3}, {"asf", "*", BASS_CTYPE_STREAM_AV},      {"rm", "*", BASS_CTYPE_STREAM_AV},
    {"aac", "*", BASS_CTYPE_STREAM_AV},   {"matroska", "*", BASS_CTYPE_STREAM_AV}, {"dts", "*", BASS_CTYPE_STREAM_AV},
    {"amr", "*", BASS_CTYPE_STREAM_AV},   {"au", "*", BASS_CTYPE_STREAM_AV},
};
KW_DEFINE_AUDIO_PLUGIN(0x02040100, formats, claims)
