/*
 * Stands in for the C library's positioned writes and preallocation and charges file growth to one
 * byte budget. Each call finds the file's path and size from its descriptor, takes the growth from
 * the budget, then goes on to the next definition that dlsym finds. The 64-bit names forward to
 * the plain ones, so growth is charged once. Folder and budget change together under one mutex.
 */
#include "no_space.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

namespace {

std::mutex gLock;
std::string gFolder;  // empty: disarmed
std::size_t gLeft = 0;

template <class F>
F Real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Whether fd is a regular file under the armed folder, and its size.
bool Watched(int fd, off_t& size) {
    // Callers must hold gLock, since gFolder is read here.
    if (gFolder.empty()) return false;
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    // readlink adds no terminator, hence the byte kept free above.
    target[n] = '\0';
    struct stat st {};
    if (std::string(target).rfind(gFolder, 0) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    return true;
}

// How many of `count` bytes written at `offset` fit: growth past the file's end is charged,
// a hole left before the bytes included (as on a file system that keeps no holes).
std::size_t Fitting(int fd, std::size_t count, off_t offset) {
    std::lock_guard<std::mutex> lock(gLock);
    off_t size = 0;
    if (!Watched(fd, size)) return count;
    const off_t end = offset + static_cast<off_t>(count);
    if (end <= size) return count;
    const auto growth = static_cast<std::size_t>(end - size);
    if (growth <= gLeft) {
        gLeft -= growth;
        return count;
    }
    // With size 100, offset 90, count 50 and 30 left, growth is 40 and over is 10, so 40 bytes
    // fit.
    const std::size_t over = growth - gLeft;
    if (over >= count) return 0;
    gLeft = 0;
    return count - over;
}

// All or nothing: a refused reservation leaves the budget untouched.
int Reserve(int fd, off_t offset, off_t length) {
    std::lock_guard<std::mutex> lock(gLock);
    off_t size = 0;
    if (!Watched(fd, size) || offset + length <= size) return 0;
    const auto growth = static_cast<std::size_t>(offset + length - std::max(size, offset));
    if (growth > gLeft) return ENOSPC;
    gLeft -= growth;
    return 0;
}

}  // namespace

namespace kw::test::no_space {

void Arm(const std::filesystem::path& folder, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(gLock);
    // The slash keeps "/a/b" from matching "/a/bc"; the path is resolved because /proc links give
    // resolved paths.
    gFolder = std::filesystem::weakly_canonical(folder).string() + "/";
    gLeft = bytes;
}

void Disarm() {
    std::lock_guard<std::mutex> lock(gLock);
    gFolder.clear();
}

}  // namespace kw::test::no_space

extern "C" {

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const std::size_t fits = Fitting(fd, count, offset);
    // A zero-length write is no failure and still reaches the C library.
    if (fits == 0 && count > 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, fits, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    return pwrite(fd, buffer, count, static_cast<off_t>(offset));
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    static const auto real = Real<int (*)(int, off_t, off_t)>("posix_fallocate");
    // posix_fallocate returns its error number instead of setting errno.
    if (const int e = Reserve(fd, offset, length)) return e;
    return real(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    return posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
}

}  // extern "C"
