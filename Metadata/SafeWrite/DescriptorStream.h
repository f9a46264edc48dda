#pragma once
// The stream every read of the library goes through: read-only, over a descriptor, at its own
// position. It reads with pread, so whatever an earlier read left the descriptor's offset at
// (the caller's, another thread's through a duplicate) changes nothing. It holds a reader's
// lock on the file while it lives, and shows a file that ends in an unfinished write in place
// as it was before that write. Once the read on its thread is cancelled (ReadCancellationScope)
// it reads nothing more.

#include "Metadata/SafeWrite/FileLocks.h"
#include "Metadata/SafeWrite/InPlaceJournal.h"

#include <taglib/tiostream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Trellum::Audio {

class DescriptorStream final : public TagLib::IOStream {
public:
    /// Reads through `fd` (not taken: the caller closes it), or opens `path` when `fd` is -1.
    /// isOpen() tells whether it could.
    DescriptorStream(int fd, const std::string& path);
    ~DescriptorStream() override;

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long = 0, unsigned long = 0) override {}
    void removeBlock(unsigned long = 0, unsigned long = 0) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return fd_ >= 0; }
    void seek(long offset, Position p = Beginning) override;
    long tell() const override;
    long length() override;
    void truncate(long) override {}

private:
    // Copies up to `size` bytes of the file as a reader sees it, from `at`; how many it got.
    std::size_t readAt(std::uint64_t at, char* out, std::size_t size);

    int fd_ = -1;
    bool owned_ = false;
    std::string path_;
    std::unique_ptr<FileLocks::ReadLock> lock_;
    std::uint64_t length_ = 0;
    InPlaceJournal::Before before_;  // meaningful when unfinished_
    bool unfinished_ = false;
    std::uint64_t position_ = 0;
    // The last bytes read ahead: TagLib reads in small steps. Its room is taken once, and never
    // cleared: only the bytes read are ever looked at.
    std::unique_ptr<char[]> cache_;
    std::size_t cacheSize_ = 0;
    std::uint64_t cacheAt_ = 0;
};

}  // namespace Trellum::Audio
