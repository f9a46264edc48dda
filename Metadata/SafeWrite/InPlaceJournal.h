#pragma once
// A write in place that a kill cannot leave half done. Before the first byte of the file
// changes, the bytes about to be overwritten are copied past the end of the file (past the
// new end too) and followed by a 64-byte record that says where they go back and how long
// the file was; both reach the disk first. Then the new bytes are written and flushed, and
// cutting the file to its new length drops the copy and the record in one step. A file that
// ends in a valid record is therefore a write that did not finish: readers see the file as
// it was before (the copied bytes in their place, the old length), and the next write puts
// those bytes back for good. The record lives in the file itself because the file may sit in
// a folder nothing can be created in.

#include <cstdint>
#include <optional>
#include <vector>

namespace Trellum::Audio::InPlaceJournal {

/// The file as it was before an unfinished write: `size` bytes, of which those from `from` on
/// are at `savedAt` (when `saved`; otherwise the write never began and the first `size` bytes
/// are as they were).
struct Before {
    std::uint64_t size = 0;
    std::uint64_t from = 0;
    std::uint64_t savedAt = 0;
    bool saved = false;
};

/// The unfinished write the file of `length` bytes behind `fd` ends in, if any.
std::optional<Before> Find(int fd, std::uint64_t length);

/// Puts back an unfinished write (fd open for writing and locked): 0, or an errno value.
int Replay(int fd);

/// Writes `newBytes` over the file behind `fd`, which holds `oldBytes`, as described above:
/// 0 on success; an errno value on failure, the file then holding `oldBytes` again (or, if
/// even that failed, a record that puts them back on the next open).
int Write(int fd, const std::vector<char>& oldBytes, const std::vector<char>& newBytes);

}  // namespace Trellum::Audio::InPlaceJournal
