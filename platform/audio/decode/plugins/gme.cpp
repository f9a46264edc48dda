// Game music (console sound chips), rendered by the demuxer's emulator.
#include "platform/audio/decode/plugins/plugin.h"

static const BASS_PLUGINFORM formats[] = {
    {BASS_CTYPE_STREAM_GME, "Game Music", "*.ay;*.gbs;*.gym;*.hes;*.kss;*.nsf;*.nsfe;*.sap;*.spc;*.vgm;*.vgz"}};
static const kw::audio::plugin::Claim claims[] = {{"libgme", "*", BASS_CTYPE_STREAM_GME}};
KW_DEFINE_AUDIO_PLUGIN(0x02040200, formats, claims)
