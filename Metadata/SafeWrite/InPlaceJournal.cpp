#include "Metadata/SafeWrite/InPlaceJournal.h"

#include "Metadata/SafeWrite/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Trellum::Audio::InPlaceJournal {

namespace {

using FileIO::Flush;
using FileIO::ReadFully;
using FileIO::WriteFully;

constexpr char kMagic[16] = {'K', 'W', ' ', 'u', 'n', 'f', 'i', 'n', 'i', 's', 'h', 'e', 'd', ' ', 'w', '1'};
constexpr std::uint64_t kRecordSize = 64;

// magic, old size, first changed byte, where the saved bytes are, their CRC, spare, own CRC;
// numbers little-endian.
struct Record {
    std::uint64_t size, from, savedAt, savedCRC;
};

void Put(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t Get(const unsigned char* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
    return v;
}

void Encode(const Record& r, unsigned char out[kRecordSize]) {
    std::memset(out, 0, kRecordSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    Put(out + 16, r.size);
    Put(out + 24, r.from);
    Put(out + 32, r.savedAt);
    Put(out + 40, r.savedCRC);
    Put(out + 56, crc32_z(0, out, 56));
}

// The CRC of `size` bytes of the file from `at`, read in pieces.
bool FileCRC(int fd, std::uint64_t at, std::uint64_t size, std::uint64_t& crc) {
    std::vector<unsigned char> buffer(std::min<std::uint64_t>(size, 1 << 20));
    uLong c = 0;
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        if (!ReadFully(fd, buffer.data(), n, at + done)) return false;
        c = crc32_z(c, buffer.data(), n);
        done += n;
    }
    crc = c;
    return true;
}

}  // namespace

std::optional<Before> Find(int fd, std::uint64_t length) {
    if (length < kRecordSize) return std::nullopt;
    unsigned char record[kRecordSize];
    if (!ReadFully(fd, record, kRecordSize, length - kRecordSize) || std::memcmp(record, kMagic, sizeof kMagic) != 0 ||
        Get(record + 56) != crc32_z(0, record, 56))
        return std::nullopt;
    Before before{Get(record + 16), Get(record + 24), Get(record + 32), false};
    // The record must describe this very file: the saved bytes end where the record begins.
    if (length % kRecordSize != 0 || before.from > before.size || before.savedAt < before.size ||
        before.savedAt > length - kRecordSize || length - kRecordSize - before.savedAt != before.size - before.from)
        return std::nullopt;
    std::uint64_t crc = 0;
    before.saved = FileCRC(fd, before.savedAt, before.size - before.from, crc) && crc == Get(record + 40);
    return before;
}

int Replay(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    const auto before = Find(fd, static_cast<std::uint64_t>(st.st_size));
    if (!before) return 0;
    if (before->saved) {
        std::vector<char> buffer(std::min<std::uint64_t>(before->size - before->from, 1 << 20));
        for (std::uint64_t done = 0; done < before->size - before->from;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), before->size - before->from - done));
            if (!ReadFully(fd, buffer.data(), n, before->savedAt + done) ||
                !WriteFully(fd, buffer.data(), n, before->from + done))
                return errno;
            done += n;
        }
        if (!Flush(fd)) return errno;
    }
    if (::ftruncate(fd, static_cast<off_t>(before->size)) != 0 || !Flush(fd)) return errno;
    return 0;
}

int Write(int fd, const std::vector<char>& oldBytes, const std::vector<char>& newBytes) {
    const std::uint64_t oldSize = oldBytes.size(), newSize = newBytes.size();
    std::uint64_t from = 0;
    const std::uint64_t common = std::min(oldSize, newSize);
    while (from < common && oldBytes[from] == newBytes[from]) ++from;
    if (from == oldSize && from == newSize) return 0;

    // The record ends the file on a multiple of its size, so that it never straddles a page:
    // a kill stops a write between pages, never within one.
    const std::uint64_t saved = oldSize - from;
    const std::uint64_t savedAt =
        (std::max(oldSize, newSize) + saved + kRecordSize - 1) / kRecordSize * kRecordSize - saved;
    const Record r{oldSize, from, savedAt,
                   crc32_z(0, reinterpret_cast<const unsigned char*>(oldBytes.data() + from), saved)};
    unsigned char record[kRecordSize];
    Encode(r, record);

    // Back to the old length: before the record exists nothing else changed.
    const auto cutBack = [&](int e) {
        if (::ftruncate(fd, static_cast<off_t>(oldSize)) == 0) Flush(fd);
        return e;
    };
    // The record first, at the end: from here on a kill leaves a file that reads as the old one.
    if (!WriteFully(fd, record, kRecordSize, savedAt + saved)) return cutBack(errno);
    // The room for the saved bytes and the new length, reserved before any of it is needed.
    if (const int e = ::posix_fallocate(fd, static_cast<off_t>(oldSize), static_cast<off_t>(savedAt + saved - oldSize)))
        return cutBack(e);
    if (!WriteFully(fd, oldBytes.data() + from, saved, savedAt) || !Flush(fd)) return cutBack(errno);

    // The new bytes; on any failure the old ones go back from memory, and the record goes.
    const auto putBack = [&](int e) {
        if (WriteFully(fd, oldBytes.data() + from, saved, from) && Flush(fd)) cutBack(0);
        return e;
    };
    if (!WriteFully(fd, newBytes.data() + from, newSize - from, from) || !Flush(fd)) return putBack(errno);
    // What the disk holds now is compared with what was checked in memory.
    std::vector<char> written(newSize - from);
    if (!ReadFully(fd, written.data(), written.size(), from)) return putBack(errno);
    if (!std::equal(written.begin(), written.end(), newBytes.begin() + static_cast<std::ptrdiff_t>(from)))
        return putBack(EIO);
    if (::ftruncate(fd, static_cast<off_t>(newSize)) != 0) return putBack(errno);
    if (!Flush(fd)) return errno;  // the new file, whose length may not have reached the disk yet
    return 0;
}

}  // namespace Trellum::Audio::InPlaceJournal
