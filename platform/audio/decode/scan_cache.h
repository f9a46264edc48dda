// What the length scans of local files found, kept for the next opening of the same file: a
// host that looks at a file before it plays it (or plays it again) opens it more than once, and
// each opening would read the whole file once more to count its samples. A file counts as the
// same while its device, inode, size and change times are; anything that writes to it moves
// its change time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kw::audio {

struct IndexEntry {
    int64_t pos;          // file offset of the packet
    int64_t firstSample;  // number of the packet's first kept sample
    bool shared = false;  // further packets follow at the same offset (one container packet
                          // holding several), so only the first of them is placed by it
};

struct ScanResult {
    int64_t length = 0;     // frames
    int64_t dataStart = 0;  // file offset of the first packet
    std::vector<IndexEntry> index;
};

// The state of the file open as `fd` that tells whether it is the same file still.
struct FileState {
    bool valid = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileState&) const = default;
};
FileState fileState(int fd);

// The scan of the file open as `fd` (its stream `stream` at `rate` Hz), when one is kept and
// the file has not changed since; null otherwise.
std::shared_ptr<const ScanResult> findScan(int fd, int stream, uint32_t rate);
// Keeps a scan made of the file open as `fd`; `before` is its state from before the scan (a
// file that changed meanwhile is not kept).
void keepScan(int fd, const FileState& before, int stream, uint32_t rate, ScanResult result);

}  // namespace kw::audio
