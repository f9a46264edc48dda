#include "platform/audio/decode/plugins.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/core/errors.h"
#include "platform/audio/core/handles.h"
#include "platform/audio/decode/plugin_abi.h"
#include "platform/audio/decode/plugins/plugin.h"

namespace kw::audio {

namespace {

// A loaded plug-in. Plug-ins stay loaded for the life of the process (a channel may still use
// one of their formats), so freeing one only disables its formats.
class Plugin final : public HandleObject {
public:
    std::string path;
    void* library = nullptr;
    const KWAudioPlugin* entry = nullptr;
};

std::mutex g_mutex;
std::vector<std::shared_ptr<Plugin>> g_loaded;  // in load order

// Formats the library decodes itself, in the plug-ins' rows: PCM in WAV and AIFF, MPEG audio,
// Ogg Vorbis, AAC and Apple Lossless in MPEG-4, and Core Audio Format files. The first row that
// matches wins, so a WAV file's PCM rows come before its catch-all.
const plugin::Claim kBuiltin[] = {
    {"wav", "pcm_f*", BASS_CTYPE_STREAM_WAV_FLOAT}, {"wav", "pcm_s*", BASS_CTYPE_STREAM_WAV_PCM},
    {"wav", "pcm_u*", BASS_CTYPE_STREAM_WAV_PCM},   {"wav", "*", BASS_CTYPE_STREAM_WAV},
    {"w64", "pcm_f*", BASS_CTYPE_STREAM_WAV_FLOAT}, {"w64", "pcm_s*", BASS_CTYPE_STREAM_WAV_PCM},
    {"w64", "pcm_u*", BASS_CTYPE_STREAM_WAV_PCM},   {"w64", "*", BASS_CTYPE_STREAM_WAV},
    {"aiff", "*", BASS_CTYPE_STREAM_AIFF},          {"mp3", "mp3", BASS_CTYPE_STREAM_MP3},
    {"mp3", "mp2", BASS_CTYPE_STREAM_MP2},          {"mp3", "mp1", BASS_CTYPE_STREAM_MP1},
    {"ogg", "vorbis", BASS_CTYPE_STREAM_OGG},       {"caf", "*", BASS_CTYPE_STREAM_CA},
    {"mp4", "aac", BASS_CTYPE_STREAM_MP4},          {"mp4", "alac", BASS_CTYPE_STREAM_ALAC},
};

DWORD builtinClaim(const char* container, const char* codec, uint32_t wavTag) {
    DWORD ctype = plugin::claimFrom(kBuiltin, container, codec);
    // A WAV file of another codec carries its format tag in the channel type.
    return ctype == BASS_CTYPE_STREAM_WAV ? ctype | (wavTag & 0xFFFF) : ctype;
}

// The demuxers of the built-in formats, by their whole name.
bool builtinContainer(const char* container) {
    for (const plugin::Claim& c : kBuiltin)
        if (!std::strcmp(c.container, container)) return true;
    return false;
}

}  // namespace

bool containerClaimed(const char* container) {
    if (builtinContainer(container)) return true;
    std::lock_guard lock(g_mutex);
    for (const auto& p : g_loaded)
        if (p->entry->claim(container, nullptr)) return true;
    return false;
}

DWORD claimFormat(const char* container, const char* codec, uint32_t wavTag, HPLUGIN* plugin) {
    *plugin = 0;
    if (DWORD ctype = builtinClaim(container, codec, wavTag)) return ctype;
    std::lock_guard lock(g_mutex);
    for (const auto& p : g_loaded) {
        if (DWORD ctype = p->entry->claim(container, codec)) {
            *plugin = p->handle();
            return ctype;
        }
    }
    return 0;
}

}  // namespace kw::audio

using namespace kw::audio;

extern "C" HPLUGIN BASS_PluginLoad(const char* file, DWORD flags) {
    return guarded(HPLUGIN(0), [&]() -> HPLUGIN {
        if (!file || !*file) return fail(BASS_ERROR_FILEOPEN);
        {
            std::lock_guard lock(g_mutex);
            for (const auto& p : g_loaded)
                if (p->path == file) return fail(BASS_ERROR_ALREADY);
        }
        void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (!library) return fail(access(file, R_OK) == 0 ? BASS_ERROR_FILEFORM : BASS_ERROR_FILEOPEN);
        auto entryPoint = reinterpret_cast<KWAudioPluginEntry>(dlsym(library, KW_AUDIO_PLUGIN_ENTRY));
        const KWAudioPlugin* entry = entryPoint ? entryPoint() : nullptr;
        if (!entry || entry->abi != KW_AUDIO_PLUGIN_ABI || !entry->claim) {
            dlclose(library);
            return fail(entry ? BASS_ERROR_VERSION : BASS_ERROR_FILEFORM);
        }
        auto plugin = std::make_shared<Plugin>();
        plugin->path = file;
        plugin->library = library;
        plugin->entry = entry;
        HPLUGIN handle = HandleTable::shared().add(plugin);
        if (!handle) return fail(BASS_ERROR_MEM);
        std::lock_guard lock(g_mutex);
        g_loaded.push_back(plugin);
        return succeed(handle);
    });
}

extern "C" BOOL BASS_PluginFree(HPLUGIN handle) {
    return guarded(FALSE, [&]() -> BOOL {
        auto plugin = HandleTable::shared().get<Plugin>(handle);
        if (!plugin) return fail(BASS_ERROR_HANDLE);
        HandleTable::shared().remove(handle);
        std::lock_guard lock(g_mutex);
        std::erase(g_loaded, plugin);
        return succeed(TRUE);
    });
}

extern "C" const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle) {
    return guarded(static_cast<const BASS_PLUGININFO*>(nullptr), [&]() -> const BASS_PLUGININFO* {
        auto plugin = HandleTable::shared().get<Plugin>(handle);
        if (!plugin) return fail<const BASS_PLUGININFO*>(BASS_ERROR_HANDLE, nullptr);
        return succeed(&plugin->entry->info);  // static data of a library that is never unloaded
    });
}
