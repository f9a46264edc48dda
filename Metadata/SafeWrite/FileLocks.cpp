#include "Metadata/SafeWrite/FileLocks.h"

#include "Metadata/Core/ReadCancellation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace Trellum::Audio::FileLocks {

namespace {

thread_local std::vector<std::pair<dev_t, ino_t>> tHeld;

bool Identify(int fd, std::pair<dev_t, ino_t>& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    file = {st.st_dev, st.st_ino};
    return true;
}

// The whole file, whatever its length becomes.
bool Set(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// How long a reader waits for a writer before it reads regardless: a write of a large file
// in place takes seconds, and a lock held for longer is not a write of ours.
constexpr long kReaderPatienceMs = 5000;

}  // namespace

bool LockForWriting(int fd) { return Set(fd, F_WRLCK, true); }

bool TryLockForReading(int fd) { return Set(fd, F_RDLCK, false); }

ReadLock::ReadLock(int fd) {
    std::pair<dev_t, ino_t> file;
    if (!Identify(fd, file) || std::find(tHeld.begin(), tHeld.end(), file) != tHeld.end()) return;
    long waited = 0;
    for (long pause = 1;; pause = std::min(pause * 2, 50L)) {
        if (Set(fd, F_RDLCK, false)) {
            fd_ = fd;
            return;
        }
        if ((errno != EAGAIN && errno != EACCES) || waited >= kReaderPatienceMs || ReadCancellationScope::Cancelled())
            return;
        const struct timespec t { 0, pause * 1000000L };
        ::nanosleep(&t, nullptr);
        waited += pause;
    }
}

ReadLock::~ReadLock() {
    if (fd_ >= 0) Set(fd_, F_UNLCK, false);
}

HeldByThisThread::HeldByThisThread(int fd) {
    if (Identify(fd, file_)) {
        tHeld.push_back(file_);
        held_ = true;
    }
}

HeldByThisThread::~HeldByThisThread() {
    if (!held_) return;
    if (auto it = std::find(tHeld.begin(), tHeld.end(), file_); it != tHeld.end()) tHeld.erase(it);
}

}  // namespace Trellum::Audio::FileLocks
