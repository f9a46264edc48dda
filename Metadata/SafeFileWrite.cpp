/*
 * Writes edited tags to an audio file by building the complete new contents in memory and checking
 * them before the original is touched. Write opens and reads the file, lets the caller's edit
 * change the image, and hands the result to a Job. The Job prefers to rename a finished temporary
 * file over the original and overwrites the original in place where that is not possible. Either
 * way, a new handler object reads the bytes back first, and the original must still be the file
 * that was opened.
 */
#include "Metadata/SafeFileWrite.h"

#include "Metadata/MemoryImageStream.h"
#include "Metadata/TagLibHandlerSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Trellum::Audio::SafeFileWrite {

namespace {

// Owns a descriptor and closes it on destruction; a negative number means there is none. Copying
// is disabled because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// A new file beside the original, removed again unless it replaced the original.
class TemporaryFile {
public:
    // The file is made in the original's own folder so that the later rename stays within one file
    // system. mkostemp fills in the X characters in place, so it needs a writable, null-terminated
    // buffer.
    TemporaryFile(const std::string& directory, const std::string& name) {
        std::string pattern = directory + "/." + name + ".kw-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
        if (fd_ >= 0) path_ = buffer.data();
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // To be called once the rename has succeeded: the destructor then no longer unlinks the path
    // but still closes the descriptor.
    void keep() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

// Failed ends the write. Unavailable means that a new file cannot stand in for the original; it
// sets no error, because Write then goes on to writeInPlace.
enum class Outcome { Done, Failed, Unavailable };

// Fills the whole vector, whose size the caller sets beforehand. A short read continues where it
// stopped: if 6 of 10 bytes arrive, the next call asks for 4 at offset 6. On failure errno holds
// the reason.
bool ReadAll(int fd, std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the file became shorter while it was read
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size, off_t at) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the callers that report
            // it.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies every extended attribute (ACLs and security labels among them). ENOTSUP from a file
// system without them is success when the original has none either.
int CopyExtendedAttributes(int from, int to) {
    // A call with size zero only asks how much room the list needs.
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return errno;
    // The list is a run of null-terminated names: for user.a and user.bc it is 15 bytes long, and
    // the names start at 0 and 7.
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0) return errno;
        std::vector<char> value(static_cast<std::size_t>(length));
        length = ::fgetxattr(from, name, value.data(), value.size());
        if (length < 0) return errno;
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) return errno;
    }
    return 0;
}

// Inode numbers are unique only within one device, so both are compared.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool Unchanged(const struct stat& a, const struct stat& b) {
    return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What both ways of writing share. It holds references and a borrowed descriptor, so it must not
// outlive the locals of Write.
struct Job {
    const Metadata& metadata;
    const Handler& handler;
    const Metadata& before;
    CFErrorRef* error;
    std::string path;
    int fd;
    struct stat original;
    const std::vector<char>& newBytes;

    void fail(int errnum) const { TagLibHandler::SetWriteError(error, metadata.GetURL(), errnum); }

    // A failed check has no errno to report, so the message is left to the handler, if it provides
    // one.
    void failCheck() const {
        if (handler.setWriteError) handler.setWriteError(error);
    }

    // Reads the file behind `descriptor` with a new object of the handler and checks it.
    bool readsBack(int descriptor) const {
        // The object is created for the original's URL, but the bytes come from the descriptor,
        // which may be a temporary file or an image in memory.
        auto readBack = handler.create(metadata.GetURL());
        return readBack && readBack->ReadMetadataFromFileDescriptor(descriptor, nullptr) &&
               ReadsBackAsWritten(metadata, before, *readBack, handler.family);
    }

    // The original must still be the file that was read: nobody replaced or changed it.
    bool originalUnchanged() const {
        struct stat now {
        }, named{};
        // fstat notices a change to the open file itself, and stat on the path notices another
        // file put under its name.
        if (::fstat(fd, &now) != 0 || !Unchanged(now, original) || ::stat(path.c_str(), &named) != 0 ||
            !SameFile(named, original)) {
            fail(EBUSY);
            return false;
        }
        return true;
    }

    // Builds the new file completely, with owner, attributes and mode, then syncs and checks it
    // before the rename. Until the rename the original is untouched, and an early return removes
    // the temporary file.
    Outcome replace() const {
        const std::size_t slash = path.rfind('/');
        // For /a.mpc the slash is at 0 and substr would give an empty name, so the root is spelled
        // out; /music/a.mpc gives /music.
        const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        TemporaryFile temporary(directory, name);
        if (temporary.fd() < 0) {
            // The folder may not accept new files although the original is already open for
            // writing, so writing in place can still work.
            if (errno == EACCES || errno == EPERM || errno == EROFS) return Outcome::Unavailable;
            fail(errno);
            return Outcome::Failed;
        }
        const int t = temporary.fd();
        struct stat created {};
        if (::fstat(t, &created) != 0) {
            fail(errno);
            return Outcome::Failed;
        }
        if ((created.st_uid != original.st_uid || created.st_gid != original.st_gid) &&
            ::fchown(t, original.st_uid, original.st_gid) != 0)
            return Outcome::Unavailable;  // we may not give a new file the original's owner
        if (!WriteAll(t, newBytes.data(), newBytes.size(), 0)) {
            fail(errno);
            return Outcome::Failed;
        }
        // After the data: a write by another user than root clears set-id bits and capabilities.
        if (const int e = CopyExtendedAttributes(fd, t)) {
            if (e == ENOTSUP || e == EPERM || e == EACCES) return Outcome::Unavailable;
            fail(e);
            return Outcome::Failed;
        }
        // Comes after fchown, which can clear the set-id bits. The mask drops the file type:
        // 0100644 becomes 0644.
        if (::fchmod(t, original.st_mode & 07777) != 0) return Outcome::Unavailable;
        // The contents must be on disk before the name points to them, or a crash could leave an
        // incomplete file under the original's name.
        if (::fsync(t) != 0) {
            fail(errno);
            return Outcome::Failed;
        }
        if (!readsBack(t)) {
            failCheck();
            return Outcome::Failed;
        }
        // Checked as late as possible, because the rename replaces whatever bears the name by
        // then.
        if (!originalUnchanged()) return Outcome::Failed;
        if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
            fail(errno);
            return Outcome::Failed;
        }
        temporary.keep();
        // The rename itself reaches the disk with the folder.
        Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The result is ignored, since the new file is already in place.
        if (folder) ::fsync(folder.get());
        return Outcome::Done;
    }

    // Puts the original bytes back from `from` on, after a failed write in place.
    void restore(const std::vector<char>& oldBytes, std::size_t from) const {
        // Bytes before from were never overwritten. The truncation then removes any growth: a file
        // of 100 bytes that was extended to 120 is cut back to 100.
        WriteAll(fd, oldBytes.data() + from, oldBytes.size() - from, static_cast<off_t>(from));
        if (::ftruncate(fd, static_cast<off_t>(oldBytes.size())) == 0) ::fsync(fd);
    }

    // Keeps the original's inode, and with it the owner, attributes and other hard links. The old
    // bytes stay in memory until the end so that restore can write them back.
    Outcome writeInPlace() const {
        // Checked before the original is touched, from a file in memory.
        Descriptor image(::memfd_create("kw-metadata-image", MFD_CLOEXEC));
        if (!image || !WriteAll(image.get(), newBytes.data(), newBytes.size(), 0)) {
            fail(errno);
            return Outcome::Failed;
        }
        if (!readsBack(image.get())) {
            failCheck();
            return Outcome::Failed;
        }
        if (!originalUnchanged()) return Outcome::Failed;
        // The original bytes, to find the first one that changes and to put them back on failure.
        std::vector<char> oldBytes(static_cast<std::size_t>(original.st_size));
        if (!ReadAll(fd, oldBytes)) {
            fail(errno);
            return Outcome::Failed;
        }

        const std::size_t oldSize = oldBytes.size(), newSize = newBytes.size();
        if (newSize > oldSize) {
            // Reserves the extra space before any old byte is overwritten, so a full disk shows up
            // while the old contents are still intact. posix_fallocate returns its error instead
            // of setting errno.
            if (const int e =
                    ::posix_fallocate(fd, static_cast<off_t>(oldSize), static_cast<off_t>(newSize - oldSize))) {
                if (::ftruncate(fd, static_cast<off_t>(oldSize)) == 0) ::fsync(fd);
                fail(e);
                return Outcome::Failed;
            }
        }
        // Skips the common beginning. With 100 old and 120 new bytes whose first 40 agree, 80
        // bytes are written at offset 40. If the new contents are just the first 60 old bytes,
        // nothing is written and the file is cut to 60.
        std::size_t from = 0;
        const std::size_t common = std::min(oldSize, newSize);
        while (from < common && oldBytes[from] == newBytes[from]) ++from;
        if (!WriteAll(fd, newBytes.data() + from, newSize - from, static_cast<off_t>(from)) ||
            (newSize < oldSize && ::ftruncate(fd, static_cast<off_t>(newSize)) != 0) || ::fsync(fd) != 0) {
            // Saved first, because the calls in restore can change errno.
            const int e = errno;
            restore(oldBytes, from);
            fail(e);
            return Outcome::Failed;
        }
        // The image in memory passed this check before; now the file itself is read.
        if (!readsBack(fd)) {
            restore(oldBytes, from);
            failCheck();
            return Outcome::Failed;
        }
        return Outcome::Done;
    }
};

// Gives a generous size estimate, not an exact one. A string counts 4 bytes per UTF-16 unit plus
// 16, so 10 units give 56; a dictionary adds up its keys and values recursively, and other types
// count a flat 32.
std::size_t ValueSize(CFTypeRef value) {
    if (!value) return 0;
    if (CFGetTypeID(value) == CFStringGetTypeID())
        return static_cast<std::size_t>(CFStringGetLength(static_cast<CFStringRef>(value))) * 4 + 16;
    if (CFGetTypeID(value) == CFDictionaryGetTypeID()) {
        auto dictionary = static_cast<CFDictionaryRef>(value);
        const CFIndex count = CFDictionaryGetCount(dictionary);
        std::vector<const void*> keys(static_cast<std::size_t>(count)), values(static_cast<std::size_t>(count));
        CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        std::size_t size = 0;
        for (CFIndex i = 0; i < count; ++i)
            size += ValueSize(keys[static_cast<std::size_t>(i)]) + ValueSize(values[static_cast<std::size_t>(i)]);
        return size;
    }
    return 32;
}

}  // namespace

// Sets how large the edited image may become: the old size, four times the estimated values and 1
// MiB. A 5000000-byte file with values of 100000 may reach 6448576 bytes.
std::size_t GrowthLimit(const Metadata& metadata, std::size_t size) {
    std::size_t values = 0;
    for (const auto& d : Metadata::KeyDescriptions()) values += ValueSize(metadata.GetValue(*d.key));
    for (const auto& picture : metadata.GetAttachedPictures()) {
        if (CFDataRef data = picture->GetData()) values += static_cast<std::size_t>(CFDataGetLength(data));
        values += ValueSize(picture->GetDescription()) + 64;
    }
    return size + 4 * values + (1 << 20);
}

bool Write(const Metadata& metadata, const Handler& handler, const Edit& edit, CFErrorRef* error) {
    std::string path;
    if (!TagLibHandler::PathForURL(metadata.GetURL(), path, error, true)) return false;
    // A link is followed once, here: the file it names is the one replaced.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    // O_NONBLOCK and O_NOCTTY keep the open from waiting on a special file or taking a terminal as
    // the controlling one; S_ISREG then turns such files away. Write access is needed for writing
    // in place.
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat original {};
    if (!fd || ::fstat(fd.get(), &original) != 0 || !S_ISREG(original.st_mode)) {
        if (handler.setOpenError)
            handler.setOpenError(error);
        else
            TagLibHandler::SetOpenError(error, metadata.GetURL(), true);
        return false;
    }

    // What the file holds now: its audio properties are what the new file must keep.
    auto before = handler.create(metadata.GetURL());
    // Where the handler supplies its own open error, the reader's error is not collected, as only
    // one may be set.
    if (!before || !before->ReadMetadataFromFileDescriptor(fd.get(), handler.setOpenError ? nullptr : error)) {
        if (handler.setOpenError) handler.setOpenError(error);
        return false;
    }
    std::vector<char> oldBytes;
    try {
        oldBytes.resize(static_cast<std::size_t>(original.st_size));
    } catch (const std::bad_alloc&) {
        TagLibHandler::SetWriteError(error, metadata.GetURL(), ENOMEM);
        return false;
    }
    if (!ReadAll(fd.get(), oldBytes)) {
        TagLibHandler::SetWriteError(error, metadata.GetURL(), errno);
        return false;
    }

    std::vector<char> newBytes;
    try {
        const std::size_t limit = GrowthLimit(metadata, oldBytes.size());
        // The old bytes are handed over to the image, so writeInPlace later reads them again from
        // the descriptor.
        MemoryImageStream image(std::move(oldBytes), limit);
        if (!edit(image, error)) return false;
        newBytes = image.release();
    } catch (const MemoryImageStream::Refused&) {
        if (handler.setWriteError) handler.setWriteError(error);
        return false;
    } catch (const std::bad_alloc&) {
        TagLibHandler::SetWriteError(error, metadata.GetURL(), ENOMEM);
        return false;
    }

    const Job job{metadata, handler, *before, error, path, fd.get(), original, newBytes};
    // Starting from Unavailable sends a file with several links straight to writeInPlace.
    Outcome outcome = Outcome::Unavailable;
    // Another hard link would keep the old file under its other name.
    if (original.st_nlink == 1) outcome = job.replace();
    if (outcome == Outcome::Unavailable) outcome = job.writeInPlace();
    return outcome == Outcome::Done;
}

}  // namespace Trellum::Audio::SafeFileWrite
