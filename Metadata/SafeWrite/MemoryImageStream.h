#pragma once
// A file's bytes held in memory as a TagLib stream: the tag writers change this image, and
// only an image that was checked ever reaches the disk.

#include <taglib/tiostream.h>

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Trellum::Audio {

class MemoryImageStream final : public TagLib::IOStream {
public:
    /// Thrown from inside TagLib when a write would take the image past its size limit or
    /// address bytes that are not there; it ends the edit, which is then a failure. Throwing
    /// is what stops a writer that loops over a count read from a damaged file.
    class Refused : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    /// `limit` is the largest the image may become.
    MemoryImageStream(std::vector<char> bytes, std::size_t limit);

    const std::vector<char>& bytes() const { return bytes_; }
    /// Gives the image up; the stream is empty afterwards.
    std::vector<char> release() { return std::exchange(bytes_, {}); }

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override { return false; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p = Beginning) override;
    long tell() const override;
    long length() override;
    void truncate(long length) override;

private:
    void grow(std::size_t size);

    std::vector<char> bytes_;
    std::size_t limit_;
    std::size_t position_ = 0;
};

}  // namespace Trellum::Audio
