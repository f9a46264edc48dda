#include "platform/audio/core/modules.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace kw::audio {

namespace {

// The folder of the object that holds this code: libKWBass.so's, or a program's that links the
// library statically.
std::string ownFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&loadModule), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const void* open(const std::string& file, const char* entry, uint32_t abi) {
    std::string tried;
    void* library = nullptr;
    for (std::string folder : {ownFolder(), std::string(KW_AUDIO_BUILD_MODULE_DIR)}) {
        if (folder.empty()) continue;
        library = dlopen((folder + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library) break;
        const char* why = dlerror();
        if (tried.empty() && why) tried = why;
    }
    if (!library) {
        std::fprintf(stderr, "kwaudio: cannot load %s: %s\n", file.c_str(), tried.c_str());
        return nullptr;
    }
    using Entry = const void* (*)();
    auto get = reinterpret_cast<Entry>(dlsym(library, entry));
    const void* table = get ? get() : nullptr;
    if (!table || *static_cast<const uint32_t*>(table) != abi) {
        std::fprintf(stderr, "kwaudio: %s is not a module of this library\n", file.c_str());
        dlclose(library);
        return nullptr;
    }
    // Never unloaded: decoders, transfers and their threads run the module's code for as long as
    // they live.
    return table;
}

}  // namespace

const void* loadModule(const char* file, const char* entry, uint32_t abi) {
    static std::mutex mutex;
    static auto* loaded = new std::map<std::string, const void*>;  // asked for at exit too
    std::lock_guard lock(mutex);
    auto it = loaded->find(file);
    if (it == loaded->end()) it = loaded->emplace(file, open(file, entry, abi)).first;
    return it->second;
}

}  // namespace kw::audio
