/*
 * Serves TagLib's reads from a descriptor, with small ones answered from a read-ahead buffer. The
 * constructor fixes the length once, and a journal found at the end of the file replaces it with
 * the old one. readBlock works at the stream's position and gets its bytes through readAt, which
 * turns offsets in the old file into places on the disk. seek only moves the position; the buffer
 * stays valid.
 */
#include "Metadata/SafeWrite/DescriptorStream.h"

#include "Metadata/Core/ReadCancellation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace Trellum::Audio {

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;

}  // namespace

DescriptorStream::DescriptorStream(int fd, const std::string& path) : path_(path) {
    if (fd < 0) {
        // Without blocking: a FIFO in the file's place is no file to wait for.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return;
        owned_ = true;
    }
    fd_ = fd;
    // Taken before the length and the journal are read, so that under the lock both describe the
    // same state of the file.
    lock_ = std::make_unique<FileLocks::ReadLock>(fd_);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) length_ = static_cast<std::uint64_t>(st.st_size);
    // If fstat failed, `st` is still all zero: this test fails and the length stays 0.
    if (S_ISREG(st.st_mode)) {
        if (auto before = InPlaceJournal::Find(fd_, length_)) {
            before_ = *before;
            unfinished_ = true;
            length_ = before->size;
        }
    }
}

DescriptorStream::~DescriptorStream() {
    // The lock is released through the descriptor, so it has to go before the close.
    lock_.reset();
    if (owned_) ::close(fd_);
}

TagLib::FileName DescriptorStream::name() const { return path_.c_str(); }

std::size_t DescriptorStream::readAt(std::uint64_t at, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size && at + done < length_) {
        std::uint64_t from = at + done;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, length_ - from));
        // The bytes an unfinished write changed are read from where it saved them.
        if (unfinished_ && before_.saved) {
            // With from 100, size 300 and savedAt 312, a read of 50 bytes at 80 takes 20 from 80,
            // then 30 from 312. Without a complete saved copy the bytes are read in place, since
            // the journal writes new ones only after that copy is flushed.
            if (from >= before_.from)
                from = before_.savedAt + (from - before_.from);
            else
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, before_.from - from));
        }
        const ssize_t got = ::pread(fd_, out + done, n, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

TagLib::ByteVector DescriptorStream::readBlock(unsigned long length) {
    // A read given up on this thread ends here, as if the file did.
    if (fd_ < 0 || position_ >= length_ || length == 0 || ReadCancellationScope::Cancelled()) return {};
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, length_ - position_));
    if (wanted > UINT_MAX) return {};
    if (wanted >= kReadAhead) {
        TagLib::ByteVector block(static_cast<unsigned int>(wanted), '\0');
        const std::size_t got = readAt(position_, block.data(), wanted);
        block.resize(static_cast<unsigned int>(got));
        position_ += got;
        return block;
    }
    // A refill starts at the position, not at the end of the buffer: with 65536 bytes cached from
    // 0, a read of 100 at 65500 refills from 65500. Requests here are smaller than the buffer, so
    // one refill is enough.
    if (position_ < cacheAt_ || position_ + wanted > cacheAt_ + cacheSize_) {
        if (!cache_) cache_.reset(new char[kReadAhead]);
        cacheAt_ = position_;
        cacheSize_ = readAt(position_, cache_.get(), kReadAhead);
    }
    const std::uint64_t offset = position_ - cacheAt_;
    // A refill cut short by an error or the file's end can hold less than was wanted.
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, cacheSize_ - offset));
    position_ += got;
    return TagLib::ByteVector(cache_.get() + offset, static_cast<unsigned int>(got));
}

// Like a file: a position before the start is refused, one past the end is allowed.
void DescriptorStream::seek(long offset, Position p) {
    long base = 0;
    if (p == Current)
        base = static_cast<long>(position_);
    else if (p == End)
        base = static_cast<long>(length_);
    // The upper bound is tested by subtraction, as the sum itself could overflow. From base 10,
    // -10 leads to 0, while -11 leaves the position unchanged.
    if ((offset < 0 && base < -offset) || (offset > 0 && base > LONG_MAX - offset)) return;
    position_ = static_cast<std::uint64_t>(base + offset);
}

long DescriptorStream::tell() const { return static_cast<long>(position_); }

long DescriptorStream::length() { return static_cast<long>(length_); }

}  // namespace Trellum::Audio
