#pragma once
// A full file system for tests, without mounting anything: this test program defines the
// write calls the metadata library makes (pwrite, posix_fallocate), and while a folder is
// armed, files in it may grow by only so many bytes in total; past that the calls fail with
// ENOSPC as a full disk does (a write that does not fit writes what fits first). Rewriting
// bytes a file already has costs nothing, like blocks already allocated. Every other file
// and every other call goes straight to the C library.

#include <cstddef>
#include <filesystem>

namespace kw::test::no_space {

/// Files under `folder` may grow by `bytes` in total until Disarm().
void Arm(const std::filesystem::path& folder, std::size_t bytes);
void Disarm();

/// Disarms when it goes.
struct Armed {
    Armed(const std::filesystem::path& folder, std::size_t bytes) { Arm(folder, bytes); }
    ~Armed() { Disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace kw::test::no_space
