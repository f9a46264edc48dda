// Bookmark data: a small versioned record that names a file and remembers which file it was
// (device and inode), so that resolving can tell when the path now holds another file. Made on
// the host's side and resolved in the service.
//
//   "KWBM" | version u16 = 1 | flags u16 = 0 | st_dev u64 | st_ino u64 | n u32 | n bytes absolute path
//
// (little-endian; at most kMaxBookmarkSize bytes; the path has no NUL.)
#pragma once

#include "platform/corefoundation/CoreFoundation.h"

inline constexpr CFIndex kMaxBookmarkSize = 8192;

// Resolution options; they change nothing here (no user interface, nothing to mount).
enum : CFOptionFlags {
    kCFURLBookmarkResolutionWithoutUIMask = 1ul << 8,
    kCFURLBookmarkResolutionWithoutMountingMask = 1ul << 9,
};

// Error codes of the resolver, in the Cocoa domain.
enum : CFIndex {
    kBookmarkErrorNoSuchFile = 260,  // the file is gone
    kBookmarkErrorCorrupt = 259,     // the data is not a bookmark
};

// Bookmark data for the file URL `url`, which must name an existing file. Null with an error
// (Cocoa domain, "no such file") otherwise. The caller releases the result.
CFDataRef CFURLCreateBookmarkData(CFAllocatorRef alloc, CFURLRef url, CFOptionFlags options,
                                  CFArrayRef resourcePropertiesToInclude, CFURLRef relativeToURL, CFErrorRef* error);

// The file URL a bookmark names. Null without an error for null or empty data; null with a
// resolver error (Cocoa domain) for malformed data or a file that no longer exists. `isStale`
// (may be null) is set when the path now holds a different file than the one bookmarked.
CFURLRef CFURLCreateByResolvingBookmarkData(CFAllocatorRef alloc, CFDataRef bookmark, CFOptionFlags options,
                                            CFURLRef relativeToURL, CFArrayRef resourcePropertiesToInclude,
                                            Boolean* isStale, CFErrorRef* error);
