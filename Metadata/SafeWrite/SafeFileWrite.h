#pragma once
// How every format handler saves a file without putting it at risk. The handler's tag writers
// change an image of the file in memory; the new file is written beside the original (same
// folder), read back by the same handler and checked against what was written, flushed to
// disk, given the original's mode, owner and extended attributes, and renamed over it in one
// step. Where a file cannot be replaced that way (a folder we may not write to, other hard
// links to the file, an owner or attribute we cannot give a new file), the room for the new
// size is reserved first and the file is written in place, from the first byte that changes;
// a failure then puts the original bytes back. Success means a file on disk that reads back
// as written; on any failure the original's bytes are as they were and the error says why.

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/WriteCheck.h"

#include <functional>

namespace TagLib {
class IOStream;
}

namespace Trellum::Audio::SafeFileWrite {

struct Handler {
    /// A new, unread object of the handler, for reading the file before and after.
    Metadata::unique_ptr (*create)(CFURLRef url);
    TagFamily family;
    /// Sets the handler's record for a write that did not come out as asked (may be null).
    std::function<void(CFErrorRef* error)> setWriteError;
    /// Sets the handler's record for a file it cannot open for writing or cannot read. Null:
    /// the shared open-for-writing record, and the read's own error for a file it cannot read.
    std::function<void(CFErrorRef* error)> setOpenError;
};

/// The handler's write, on the image: true when its tags were updated and saved; on failure it
/// sets its own error record where it has one.
using Edit = std::function<bool(TagLib::IOStream& image, CFErrorRef* error)>;

/// Writes `metadata`'s file (its URL) through `edit` as described above.
bool Write(const Metadata& metadata, const Handler& handler, const Edit& edit, CFErrorRef* error);

/// The largest a file of `size` bytes may grow to when the object's values are written into
/// it: its size, room for every value and picture several times over (tag families that
/// encode pictures in base64, or keep them twice), and some padding.
std::size_t GrowthLimit(const Metadata& metadata, std::size_t size);

}  // namespace Trellum::Audio::SafeFileWrite
