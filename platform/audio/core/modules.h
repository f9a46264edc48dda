// Modules the library loads the first time a file needs them: the code that stands on a large
// dependency (the demuxers and decoders, tracker music, HTTP, the desktop's secret store) lives in
// a shared object of its own beside the library, so that a process playing local files of the
// formats the library reads itself never maps those dependencies.
#pragma once

#include <cstdint>

namespace kw::audio {

// The table of calls that `entry`, exported by the module `file` (a file name), answers, loaded
// once per process from the folder of the library itself (or, for programs that link the library
// statically, the build's library folder). Every table begins with a `uint32_t` that must be
// `abi`, a number bumped whenever the table changes, so that a module of another build is refused.
// Null, with one line on standard error, when the module is missing, does not load or is of
// another build; the next call answers the same at no cost.
const void* loadModule(const char* file, const char* entry, uint32_t abi);

// A table type names its number as `kAbi` and begins with `uint32_t abi`.
template <typename Table>
const Table* loadModuleTable(const char* file, const char* entry) {
    return static_cast<const Table*>(loadModule(file, entry, Table::kAbi));
}

}  // namespace kw::audio
