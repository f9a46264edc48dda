#pragma once
// Advisory locks that keep the library's writers of one file apart from each other and from
// its readers. They are open-file-description locks (fcntl F_OFD_*): they belong to one open
// of the file, not to a process, so two threads and two processes are kept apart alike, and
// they go with the last descriptor of that open, a killed writer's included.

#include <sys/types.h>

#include <utility>
#include <vector>

namespace Trellum::Audio::FileLocks {

/// Waits for the only lock on the file open behind `fd` (opened for writing). False, errno
/// set, when it cannot be had.
bool LockForWriting(int fd);

/// Takes a shared lock if no writer holds the file: false at once otherwise. A descriptor
/// open for reading only is enough.
bool TryLockForReading(int fd);

/// A shared lock for a reader, held until it goes. It waits for a writer a bounded time (a
/// lock held for longer does not stop the read: the read then sees the file as it is); a
/// descriptor that does not allow it, or a file this thread's writer holds, goes unlocked.
class ReadLock {
public:
    explicit ReadLock(int fd);
    ~ReadLock();
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    int fd_ = -1;  // -1: nothing to release
};

/// Marks a file this thread holds the write lock on while it lives: the thread's own reads
/// of that file (the write's checks) take no lock, which would replace the write lock.
class HeldByThisThread {
public:
    explicit HeldByThisThread(int fd);
    ~HeldByThisThread();
    HeldByThisThread(const HeldByThisThread&) = delete;
    HeldByThisThread& operator=(const HeldByThisThread&) = delete;

private:
    std::pair<dev_t, ino_t> file_{};
    bool held_ = false;
};

}  // namespace Trellum::Audio::FileLocks
