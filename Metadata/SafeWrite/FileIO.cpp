#include "Metadata/SafeWrite/FileIO.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace Trellum::Audio::FileIO {

namespace {

// One loop for both directions: `transfer(done)` moves what it can of the rest from byte
// `done` on; `stalled` is the errno value of a call that moved nothing.
template <typename Transfer>
bool Fully(std::size_t size, int stalled, Transfer transfer) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = stalled;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadFully(int fd, void* data, std::size_t size, std::uint64_t at) {
    auto* p = static_cast<char*>(data);
    return Fully(size, EIO,
                 [&](std::size_t done) { return ::pread(fd, p + done, size - done, static_cast<off_t>(at + done)); });
}

bool WriteFully(int fd, const void* data, std::size_t size, std::uint64_t at) {
    const auto* p = static_cast<const char*>(data);
    return Fully(size, ENOSPC,
                 [&](std::size_t done) { return ::pwrite(fd, p + done, size - done, static_cast<off_t>(at + done)); });
}

bool Flush(int fd) { return ::fsync(fd) == 0; }

}  // namespace Trellum::Audio::FileIO
