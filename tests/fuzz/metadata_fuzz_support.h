// Shared by the metadata harnesses: one file extension for each format handler, in the order
// the registry holds them, and a scratch file to hand the bytes to a handler by that extension.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Metadata/Core/AudioMetadata.h"

namespace kw::fuzz {

inline constexpr const char* kHandlerExtensions[] = {"wv",  "dsf", "mod", "spx", "tta", "aiff", "mpc", "ogg",
                                                     "flac", "m4a", "oga", "wav", "mp3", "ape", "opus"};

// A file of the process's own in a memory-backed folder, rewritten for each input.
inline std::string scratchPath(const char* extension) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/kw-fuzz-" + std::to_string(getpid()) + "." + extension;
}

inline bool writeScratch(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline CFURLRef createURL(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), false);
}

// Reads the file through the factory; null when no handler reads it.
inline Trellum::Audio::Metadata::unique_ptr readWithFactory(const std::string& path) {
    CFURLRef url = createURL(path);
    if (!url) return nullptr;
    CFErrorRef error = nullptr;
    auto metadata = Trellum::Audio::Metadata::CreateMetadataForURL(url, &error);
    if (error) CFRelease(error);
    CFRelease(url);
    return metadata;
}

}  // namespace kw::fuzz
