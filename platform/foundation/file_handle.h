// An open file for reading: sequential reads at the handle's own offset, positional reads that
// leave that offset alone, seeks and closing. Failures answer -1 or false with the system's
// reason, never an exception. Safe to use from several threads; closing waits for a read that
// is running and makes every later call fail.
#pragma once

#include "platform/foundation/object.h"
#include "platform/foundation/url.h"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>

namespace kw {

class FileHandle;
using FileHandleRef = std::shared_ptr<FileHandle>;

class FileHandle final : public Object {
public:
    // Null when the file cannot be opened; *error (when given) then holds the reason.
    static FileHandleRef fileHandleForReadingFromURL(const URLRef& url, std::string* error = nullptr);
    static FileHandleRef fileHandleForReadingAtPath(const std::string& path, std::string* error = nullptr);
    ~FileHandle() override;

    // Up to `length` bytes from the offset, which moves on by what was read; 0 at the end, -1
    // on failure.
    ssize_t readData(void* buffer, size_t length, std::string* error = nullptr);
    // Up to `length` bytes at `offset`; the handle's offset does not move.
    ssize_t readDataAtOffset(uint64_t offset, void* buffer, size_t length, std::string* error = nullptr) const;
    bool seekToFileOffset(uint64_t offset, std::string* error = nullptr);
    std::optional<uint64_t> offsetInFile() const;
    // Whether the handle still reads (a read of no bytes succeeds); the reason when not.
    bool probe(std::string* error = nullptr) const;
    void closeFile();

    const std::string& path() const { return path_; }
    std::string className() const override { return "FileHandle"; }

    FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

private:
    mutable std::shared_mutex mutex_;  // exclusive only for closing
    int fd_ = -1;
    const std::string path_;
};

}  // namespace kw
