#include "platform/coreaudio/internal/HogLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kw::coreaudio::hog {
namespace {

std::mutex gMutex;
std::map<std::string, int>& heldLocks() {  // uid -> descriptor holding the lock
    static auto* held = new std::map<std::string, int>;
    return *held;
}

// A private folder of this user: $XDG_RUNTIME_DIR/kwaudio-hog, else /tmp/kwaudio-hog-<uid>.
// A folder that someone else owns or others can write is not used.
std::string lockFolder() {
    std::string folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        folder = std::string(runtime) + "/kwaudio-hog";
    else
        folder = "/tmp/kwaudio-hog-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 0022) != 0)
        return {};
    return folder;
}

// The uid hex-encoded, so that no uid can name a path outside the folder.
std::string lockPath(const std::string& uid) {
    std::string folder = lockFolder();
    if (folder.empty()) return {};
    std::string name;
    char byte[3];
    for (unsigned char c : uid) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        name += byte;
    }
    return folder + "/" + name + ".lock";
}

pid_t readPid(int fd) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return pid_t(std::strtol(text, nullptr, 10));
}

}  // namespace

pid_t owner(const std::string& uid) {
    {
        std::lock_guard lock(gMutex);
        if (heldLocks().count(uid)) return getpid();
    }
    std::string path = lockPath(uid);
    if (path.empty()) return -1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    pid_t pid = -1;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Held: the holder writes its pid right after locking; wait briefly for it.
        for (int attempt = 0; attempt < 100; ++attempt) {
            pid = readPid(fd);
            if (pid > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (pid <= 0) pid = -1;
    }
    close(fd);
    return pid;
}

bool take(const std::string& uid) {
    std::lock_guard lock(gMutex);
    if (heldLocks().count(uid)) return true;
    std::string path = lockPath(uid);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size())) {
        close(fd);
        return false;
    }
    heldLocks()[uid] = fd;
    return true;
}

void release(const std::string& uid) {
    std::lock_guard lock(gMutex);
    auto it = heldLocks().find(uid);
    if (it == heldLocks().end()) return;
    if (ftruncate(it->second, 0) != 0) { /* the lock itself is what counts */
    }
    close(it->second);
    heldLocks().erase(it);
}

}  // namespace kw::coreaudio::hog
