// Shared by the format plug-ins: each defines its formats and a claim table, this turns them
// into the exported entry point.
#pragma once

#include <cstring>

#include "platform/audio/decode/plugin_abi.h"

namespace kw::audio::plugin {

// One row: a container (or "*" for any) and a codec (or "*"), and the channel type they give.
struct Claim {
    const char* container;
    const char* codec;
    DWORD ctype;
};

// FFmpeg names some demuxers by a comma-separated list ("mov,mp4,m4a,..."): match any entry.
// A pattern ending in '*' matches the names that begin with what comes before it ("pcm_f*").
inline bool nameMatches(const char* pattern, const char* name) {
    if (std::strcmp(pattern, "*") == 0) return true;
    size_t plen = std::strlen(pattern);
    bool prefix = plen > 0 && pattern[plen - 1] == '*';
    if (prefix) --plen;
    size_t n = std::strlen(name);
    for (const char* p = name; p < name + n;) {
        const char* comma = std::strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : std::strlen(p);
        if ((prefix ? len >= plen : len == plen) && std::strncmp(pattern, p, plen) == 0) return true;
        p += len + (comma ? 1 : 0);
    }
    return false;
}

// A null codec asks whether a row names the container itself (see KWAudioPlugin::claim).
template <size_t N>
DWORD claimFrom(const Claim (&table)[N], const char* container, const char* codec) {
    for (const Claim& c : table) {
        if (!codec) {
            if (std::strcmp(c.container, "*") != 0 && nameMatches(c.container, container)) return c.ctype;
        } else if (nameMatches(c.container, container) && nameMatches(c.codec, codec)) {
            return c.ctype;
        }
    }
    return 0;
}

}  // namespace kw::audio::plugin

#define KW_DEFINE_AUDIO_PLUGIN(version, formats, claims)                                                        \
    extern "C" __attribute__((visibility("default"))) const KWAudioPlugin* kw_audio_plugin(void) {              \
        static const KWAudioPlugin plugin = {KW_AUDIO_PLUGIN_ABI,                                               \
                                             {version, DWORD(sizeof(formats) / sizeof(formats[0])), formats},   \
                                             [](const char* container, const char* codec) -> DWORD {            \
                                                 return kw::audio::plugin::claimFrom(claims, container, codec); \
                                             }};                                                                \
        return &plugin;                                                                                         \
    }
