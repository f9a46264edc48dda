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

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Formats the library decodes itself: PCM in WAV and AIFF, MPEG audio, Ogg Vorbis, AAC and
// Apple Lossless in MPEG-4, and Core Audio Format files.
DWORD builtinClaim(const char* container, const char* codec, uint32_t wavTag) {
    using plugin::nameMatches;
    if (nameMatches("wav", container) || nameMatches("w64", container)) {
        if (startsWith(codec, "pcm_f")) return BASS_CTYPE_STREAM_WAV_FLOAT;
        if (startsWith(codec, "pcm_s") || startsWith(codec, "pcm_u")) return BASS_CTYPE_STREAM_WAV_PCM;
        return BASS_CTYPE_STREAM_WAV | (wavTag & 0xFFFF);
    }
    if (nameMatches("aiff", container)) return BASS_CTYPE_STREAM_AIFF;
    if (nameMatches("mp3", container)) {
        if (!std::strcmp(codec, "mp3")) return BASS_CTYPE_STREAM_MP3;
        if (!std::strcmp(codec, "mp2")) return BASS_CTYPE_STREAM_MP2;
        if (!std::strcmp(codec, "mp1")) return BASS_CTYPE_STREAM_MP1;
    }
    if (nameMatches("ogg", container) && !std::strcmp(codec, "vorbis")) return BASS_CTYPE_STREAM_OGG;
    if (nameMatches("caf", container)) return BASS_CTYPE_STREAM_CA;
    if (nameMatches("mp4", container)) {
        if (!std::strcmp(codec, "aac")) return BASS_CTYPE_STREAM_MP4;
        if (!std::strcmp(codec, "alac")) return BASS_CTYPE_STREAM_ALAC;
    }
    return 0;
}

// The demuxers of the built-in formats.
bool builtinContainer(const char* container) {
    for (const char* name : {"wav", "w64", "aiff", "mp3", "ogg", "caf", "mp4"})
        if (!std::strcmp(name, container)) return true;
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
