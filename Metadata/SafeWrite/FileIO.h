#pragma once
// Whole reads, writes and flushes of a descriptor at a given offset, for the writers that must
// know every byte reached the file (the new file beside the original, the journal of a write in
// place). A read or write the kernel cuts short, or that a signal interrupts, goes on from where
// it stopped; one that moves no byte at all is an error, so that a file that became shorter
// (EIO) or a disk that is full (ENOSPC) ends the loop instead of spinning in it.

#include <cstddef>
#include <cstdint>

namespace Trellum::Audio::FileIO {

/// Reads exactly `size` bytes from offset `at`: false with errno set (EIO where the file ends
/// first) otherwise.
bool ReadFully(int fd, void* data, std::size_t size, std::uint64_t at);

/// Writes exactly `size` bytes at offset `at`: false with errno set (ENOSPC where the write
/// stops without an error) otherwise.
bool WriteFully(int fd, const void* data, std::size_t size, std::uint64_t at);

/// The file's data and length on the disk: false with errno set when fsync fails.
bool Flush(int fd);

}  // namespace Trellum::Audio::FileIO
