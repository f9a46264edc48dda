// What a format plug-in exports. A plug-in is a shared object that declares its version and its
// formats and claims the files of those formats: the library asks every loaded plug-in, in the
// order they were loaded, whether an opened file (its container and codec as the demuxer names
// them) is one of its formats, and the claiming plug-in gives the channel type. A file that no
// built-in format and no loaded plug-in claims does not open.
#pragma once

#include <cstdint>

#include "platform/audio/audiolib.h"

extern "C" {

constexpr uint32_t KW_AUDIO_PLUGIN_ABI = 1;

struct KWAudioPlugin {
    uint32_t abi;  // KW_AUDIO_PLUGIN_ABI
    BASS_PLUGININFO info;
    // Answers the channel type for a file of this plug-in's formats, or 0. With a null codec,
    // asked before a file is opened: whether the plug-in decodes files of that demuxer (named
    // by itself, not by a wildcard) with some codec; files of a demuxer that no one names are
    // never opened.
    DWORD (*claim)(const char* container, const char* codec);
};

// The one symbol a plug-in exports.
typedef const KWAudioPlugin* (*KWAudioPluginEntry)(void);
#define KW_AUDIO_PLUGIN_ENTRY "kw_audio_plugin"
}
