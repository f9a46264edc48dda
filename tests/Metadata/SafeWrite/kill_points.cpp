#include "kill_points.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A forked child counts down its own copy, so arming it leaves the parent disarmed.
int gLeft = 0;  // 0: disarmed

template <class F>
F Real(const char* name) {
    // RTLD_NEXT skips the definitions below; finding those instead would recurse forever.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// True when this call is the one to stop at.
bool Reached() { return gLeft > 0 && --gLeft == 0; }

[[noreturn]] void Die() {
    ::kill(::getpid(), SIGKILL);
    // Keeps [[noreturn]] true even if kill() returns.
    for (;;) ::pause();
}

}  // namespace

namespace kw::test::kill_points {

// Arm(3) lets two counted calls through and stops at the third.
void Arm(int step) { gLeft = step; }

}  // namespace kw::test::kill_points

extern "C" {

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (Reached()) {
        // 10000 bytes leave 5000 written; exactly 4096 leave none.
        if (count > 4096) real(fd, buffer, count / 2, offset);
        Die();
    }
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    return pwrite(fd, buffer, count, static_cast<off_t>(offset));
}

int ftruncate(int fd, off_t length) {
    static const auto real = Real<int (*)(int, off_t)>("ftruncate");
    if (Reached()) Die();
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length) { return ftruncate(fd, static_cast<off_t>(length)); }

int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    if (Reached()) Die();
    return real(fd);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    static const auto real = Real<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (Reached()) Die();
    return real(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    return posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
}

int rename(const char* from, const char* to) {
    static const auto real = Real<int (*)(const char*, const char*)>("rename");
    // The state just after a rename is reached by stopping at the next counted call.
    if (Reached()) Die();
    return real(from, to);
}

int unlink(const char* path) {
    static const auto real = Real<int (*)(const char*)>("unlink");
    if (Reached()) Die();
    return real(path);
}

int fchmod(int fd, mode_t mode) {
    static const auto real = Real<int (*)(int, mode_t)>("fchmod");
    if (Reached()) Die();
    return real(fd, mode);
}

}  // extern "C"
