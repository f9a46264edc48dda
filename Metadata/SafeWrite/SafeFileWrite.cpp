#include "Metadata/SafeWrite/SafeFileWrite.h"

#include "Metadata/SafeWrite/AudioChunks.h"
#include "Metadata/SafeWrite/FileIO.h"
#include "Metadata/SafeWrite/FileLocks.h"
#include "Metadata/SafeWrite/InPlaceJournal.h"
#include "Metadata/SafeWrite/MemoryImageStream.h"
#include "Metadata/TagLibHandlers/TagLibHandlerSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace Trellum::Audio::SafeFileWrite {

namespace {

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
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the temporary files of a write are called: ".NAME.kw-write-XXXXXX" beside the file
// NAME (".kw-write-XXXXXX" where a name that long would not fit).
constexpr char kTemporaryMark[] = ".kw-write-";
constexpr std::size_t kTemporarySuffix = 6;  // the characters mkostemp fills in

bool IsTemporaryName(const char* name) {
    const std::size_t length = std::strlen(name), mark = sizeof kTemporaryMark - 1;
    if (name[0] != '.' || length < mark + kTemporarySuffix) return false;
    const char* suffix = name + length - kTemporarySuffix;
    if (std::strncmp(suffix - mark, kTemporaryMark, mark) != 0) return false;
    for (std::size_t i = 0; i < kTemporarySuffix; ++i)
        if (!std::isalnum(static_cast<unsigned char>(suffix[i]))) return false;
    return true;
}

// A write's new file beside the original, locked for as long as the write lives (a lock that
// tells other writers it is not stale), and removed again unless it replaced the original.
class TemporaryFile {
public:
    TemporaryFile(const std::string& directory, const std::string& name) {
        std::string pattern = directory + "/." + name + kTemporaryMark + "XXXXXX";
        if (name.size() + sizeof kTemporaryMark + kTemporarySuffix > NAME_MAX)
            pattern = directory + "/" + kTemporaryMark + "XXXXXX";
        // A writer removing stale files may take the new one before it is locked; then there
        // is another name to take.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
            if (fd < 0) return;
            struct stat opened {
            }, named{};
            if (FileLocks::LockForWriting(fd) && ::fstat(fd, &opened) == 0 && ::lstat(buffer.data(), &named) == 0 &&
                SameFile(opened, named)) {
                fd_ = fd;
                path_ = buffer.data();
                return;
            }
            ::close(fd);
        }
        errno = EBUSY;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // The name goes before the lock, so that nobody finds it unlocked.
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

// Removes the temporary files in `directory` that no live write holds: what writes that were
// killed left behind. One that can be locked for reading is nobody's.
void RemoveStaleTemporaryFiles(const std::string& directory) {
    DIR* folder = ::opendir(directory.c_str());
    if (!folder) return;
    const int at = ::dirfd(folder);
    while (const struct dirent* entry = ::readdir(folder)) {
        if (!IsTemporaryName(entry->d_name)) continue;
        Descriptor file(::openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat opened {
        }, named{};
        if (file && ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
            FileLocks::TryLockForReading(file.get()) &&
            ::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named))
            ::unlinkat(at, entry->d_name, 0);
    }
    ::closedir(folder);
}

enum class Outcome { Done, Failed, Unavailable };

// Copies every extended attribute (ACLs and security labels among them). ENOTSUP from a file
// system without them is success when the original has none either.
int CopyExtendedAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return errno;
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

bool Unchanged(const struct stat& a, const struct stat& b) {
    return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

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

    void failCheck() const {
        if (handler.setWriteError) handler.setWriteError(error);
    }

    // Reads the file behind `descriptor` with a new object of the handler and checks it.
    bool readsBack(int descriptor) const {
        auto readBack = handler.create(metadata.GetURL());
        return readBack && readBack->ReadMetadataFromFileDescriptor(descriptor, nullptr) &&
               ReadsBackAsWritten(metadata, before, *readBack, handler.family);
    }

    // The original must still be the file that was read: nobody replaced or changed it.
    bool originalUnchanged() const {
        struct stat now {
        }, named{};
        if (::fstat(fd, &now) != 0 || !Unchanged(now, original) || ::stat(path.c_str(), &named) != 0 ||
            !SameFile(named, original)) {
            fail(EBUSY);
            return false;
        }
        return true;
    }

    Outcome replace() const {
        const std::size_t slash = path.rfind('/');
        const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        TemporaryFile temporary(directory, name);
        if (temporary.fd() < 0) {
            if (errno == EACCES || errno == EPERM || errno == EROFS) return Outcome::Unavailable;
            fail(errno);
            return Outcome::Failed;
        }
        const int t = temporary.fd();
        const FileLocks::HeldByThisThread held(t);
        struct stat created {};
        if (::fstat(t, &created) != 0) {
            fail(errno);
            return Outcome::Failed;
        }
        if ((created.st_uid != original.st_uid || created.st_gid != original.st_gid) &&
            ::fchown(t, original.st_uid, original.st_gid) != 0)
            return Outcome::Unavailable;  // we may not give a new file the original's owner
        if (!FileIO::WriteFully(t, newBytes.data(), newBytes.size(), 0)) {
            fail(errno);
            return Outcome::Failed;
        }
        // After the data: a write by another user than root clears set-id bits and capabilities.
        if (const int e = CopyExtendedAttributes(fd, t)) {
            if (e == ENOTSUP || e == EPERM || e == EACCES) return Outcome::Unavailable;
            fail(e);
            return Outcome::Failed;
        }
        if (::fchmod(t, original.st_mode & 07777) != 0) return Outcome::Unavailable;
        if (!FileIO::Flush(t)) {
            fail(errno);
            return Outcome::Failed;
        }
        if (!readsBack(t)) {
            failCheck();
            return Outcome::Failed;
        }
        if (!originalUnchanged()) return Outcome::Failed;
        if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
            fail(errno);
            return Outcome::Failed;
        }
        temporary.keep();
        // The rename itself reaches the disk with the folder.
        Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder) FileIO::Flush(folder.get());
        return Outcome::Done;
    }

    Outcome writeInPlace() const {
        // Checked before the original is touched, from a file in memory.
        Descriptor image(::memfd_create("kw-metadata-image", MFD_CLOEXEC));
        if (!image || !FileIO::WriteFully(image.get(), newBytes.data(), newBytes.size(), 0)) {
            fail(errno);
            return Outcome::Failed;
        }
        if (!readsBack(image.get())) {
            failCheck();
            return Outcome::Failed;
        }
        if (!originalUnchanged()) return Outcome::Failed;
        std::vector<char> oldBytes(static_cast<std::size_t>(original.st_size));
        if (!FileIO::ReadFully(fd, oldBytes.data(), oldBytes.size(), 0)) {
            fail(errno);
            return Outcome::Failed;
        }
        if (const int e = InPlaceJournal::Write(fd, oldBytes, newBytes)) {
            fail(e);
            return Outcome::Failed;
        }
        return Outcome::Done;
    }
};

bool HasAudioProperties(const Metadata& m) {
    return m.GetValue(Metadata::kSampleRateKey) || m.GetValue(Metadata::kDurationKey);
}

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
    // The only writer of the file from here on. A writer before us may have replaced it while
    // we waited: then the file now under the name is the one to wait for.
    Descriptor fd;
    struct stat original {};
    bool opened = false;
    for (int attempt = 0; attempt < 64 && !opened; ++attempt) {
        Descriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat named {};
        if (!file || ::fstat(file.get(), &original) != 0 || !S_ISREG(original.st_mode)) break;
        if (!FileLocks::LockForWriting(file.get())) {
            TagLibHandler::SetWriteError(error, metadata.GetURL(), errno);
            return false;
        }
        if (::stat(path.c_str(), &named) == 0 && SameFile(named, original)) {
            fd.reset(file.release());
            opened = true;
        }
    }
    if (!opened) {
        if (handler.setOpenError)
            handler.setOpenError(error);
        else
            TagLibHandler::SetOpenError(error, metadata.GetURL(), true);
        return false;
    }
    const FileLocks::HeldByThisThread held(fd.get());
    // A write in place that a kill cut short is undone before anything else is read.
    if (const int e = InPlaceJournal::Replay(fd.get()); e != 0 || ::fstat(fd.get(), &original) != 0) {
        TagLibHandler::SetWriteError(error, metadata.GetURL(), e ? e : errno);
        return false;
    }
    {
        const std::size_t slash = path.rfind('/');
        RemoveStaleTemporaryFiles(slash == 0 ? "/" : path.substr(0, slash));
    }

    // What the file holds now: its audio properties are what the new file must keep.
    auto before = handler.create(metadata.GetURL());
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
    if (!FileIO::ReadFully(fd.get(), oldBytes.data(), oldBytes.size(), 0)) {
        TagLibHandler::SetWriteError(error, metadata.GetURL(), errno);
        return false;
    }

    std::vector<char> newBytes;
    try {
        // The audio of a RIFF or IFF file, which the write must leave as a reader finds it.
        // Without audio properties read, nothing else would tell a file that lost its audio.
        const auto audio = AudioChunks::Find(oldBytes);
        if (!HasAudioProperties(*before) && !(audio && audio->samples.found)) {
            if (handler.setWriteError) handler.setWriteError(error);
            return false;
        }
        const std::size_t limit = GrowthLimit(metadata, oldBytes.size());
        MemoryImageStream image(std::move(oldBytes), limit);
        if (!edit(image, error)) return false;
        newBytes = image.release();
        if (audio && !AudioChunks::Kept(fd.get(), *audio, newBytes)) {
            if (handler.setWriteError) handler.setWriteError(error);
            return false;
        }
    } catch (const MemoryImageStream::Refused&) {
        if (handler.setWriteError) handler.setWriteError(error);
        return false;
    } catch (const std::bad_alloc&) {
        TagLibHandler::SetWriteError(error, metadata.GetURL(), ENOMEM);
        return false;
    }

    const Job job{metadata, handler, *before, error, path, fd.get(), original, newBytes};
    Outcome outcome = Outcome::Unavailable;
    // Another hard link would keep the old file under its other name.
    if (original.st_nlink == 1) outcome = job.replace();
    if (outcome == Outcome::Unavailable) outcome = job.writeInPlace();
    return outcome == Outcome::Done;
}

}  // namespace Trellum::Audio::SafeFileWrite
