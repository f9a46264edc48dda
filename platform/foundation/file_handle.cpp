/*
 * Wraps a read-only file descriptor. The factories open it; each later operation takes the lock
 * shared, checks fd_ and makes its system call before letting go, while closeFile takes the lock
 * exclusively. So a descriptor number cannot be closed, and reused by another open, in the middle
 * of a call. An fd_ of -1 means closed.
 */
#include "platform/foundation/file_handle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace kw {

namespace {

void setError(std::string* error, int code) {
    if (error) *error = std::strerror(code);
}

const char* const kClosed = "The file handle is closed";

}  // namespace

FileHandleRef FileHandle::fileHandleForReadingFromURL(const URLRef& url, std::string* error) {
    if (!url || !url->isFileURL()) {
        if (error) *error = "Not a file URL";
        return nullptr;
    }
    return fileHandleForReadingAtPath(url->path(), error);
}

FileHandleRef FileHandle::fileHandleForReadingAtPath(const std::string& path, std::string* error) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, errno);
        return nullptr;
    }
    return std::make_shared<FileHandle>(fd, path);
}

FileHandle::~FileHandle() { closeFile(); }

// The shared lock does not order sequential reads: threads calling this together advance one
// common offset.
ssize_t FileHandle::readData(void* buffer, size_t length, std::string* error) {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) {
        if (error) *error = kClosed;
        return -1;
    }
    ssize_t n;
    // A signal that arrives before any data was read gives EINTR, so the call is repeated; a short
    // count is returned as it is.
    do n = ::read(fd_, buffer, length);
    while (n < 0 && errno == EINTR);
    if (n < 0) setError(error, errno);
    return n;
}

ssize_t FileHandle::readDataAtOffset(uint64_t offset, void* buffer, size_t length, std::string* error) const {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) {
        if (error) *error = kClosed;
        return -1;
    }
    ssize_t n;
    do n = ::pread(fd_, buffer, length, off_t(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) setError(error, errno);
    return n;
}

bool FileHandle::seekToFileOffset(uint64_t offset, std::string* error) {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) {
        if (error) *error = kClosed;
        return false;
    }
    // The range is tested before the cast, which would turn a larger offset negative. lseek is not
    // called then and errno says nothing about it, hence the explicit EINVAL.
    if (offset > uint64_t(INT64_MAX) || ::lseek(fd_, off_t(offset), SEEK_SET) < 0) {
        setError(error, offset > uint64_t(INT64_MAX) ? EINVAL : errno);
        return false;
    }
    return true;
}

std::optional<uint64_t> FileHandle::offsetInFile() const {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) return std::nullopt;
    // Moving by 0 from the current position reports the offset without changing it; it fails on a
    // pipe, for example, which has none.
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    return at < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(at));
}

bool FileHandle::probe(std::string* error) const {
    std::shared_lock lock(mutex_);
    if (fd_ < 0) {
        if (error) *error = kClosed;
        return false;
    }
    char none;
    if (::read(fd_, &none, 0) < 0) {
        setError(error, errno);
        return false;
    }
    return true;
}

void FileHandle::closeFile() {
    // Resetting fd_ makes a second close harmless, as when the destructor follows an explicit
    // closeFile.
    std::unique_lock lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace kw
