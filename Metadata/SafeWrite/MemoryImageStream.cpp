/*
 * Carries out TagLib's stream operations on a byte vector, with one position shared by reading,
 * writing and seeking. Each operation that can lengthen the image compares the new size with the
 * limit before it touches the bytes, so an exception leaves them as they were. Seeking may put the
 * position past the end: a read there returns nothing, and a write fills the gap.
 */
#include "Metadata/SafeWrite/MemoryImageStream.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace Trellum::Audio {

MemoryImageStream::MemoryImageStream(std::vector<char> bytes, std::size_t limit)
    : bytes_(std::move(bytes)), limit_(limit) {}

TagLib::FileName MemoryImageStream::name() const { return ""; }

TagLib::ByteVector MemoryImageStream::readBlock(unsigned long length) {
    if (position_ >= bytes_.size() || length == 0) return {};
    const std::size_t n = std::min<std::size_t>(length, bytes_.size() - position_);
    TagLib::ByteVector block(bytes_.data() + position_, static_cast<unsigned int>(n));
    position_ += n;
    return block;
}

void MemoryImageStream::grow(std::size_t size) {
    if (size > limit_) throw Refused("the file would grow past what its tags can need");
    // Only ever lengthens: a write inside the image keeps its size, and a gap before the position
    // becomes zero bytes.
    if (size > bytes_.size()) bytes_.resize(size, '\0');
}

void MemoryImageStream::writeBlock(const TagLib::ByteVector& data) {
    if (data.isEmpty()) return;
    // Subtracting from the limit, after checking the position against it, keeps a huge position
    // from wrapping the sum.
    if (position_ > limit_ || data.size() > limit_ - position_) throw Refused("a write past the size limit");
    grow(position_ + data.size());
    std::memcpy(bytes_.data() + position_, data.data(), data.size());
    position_ += data.size();
}

void MemoryImageStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
    // An offset past the end came from a damaged file; a file stream would leave a gap there
    // or write over the audio, so the edit ends instead.
    if (start > bytes_.size()) throw Refused("an insertion past the end of the file");
    const std::size_t replaced = std::min<std::size_t>(replace, bytes_.size() - start);
    const std::size_t tail = bytes_.size() - start - replaced;
    // Room is made before the tail moves and cut after it. With 10 bytes, start 4, replace 2 and 5
    // new bytes, the tail is 4, the image grows to 13 and the tail moves from 6 to 9. With 1 new
    // byte the tail moves to 5 and the size drops to 9.
    if (data.size() > replaced) {
        const std::size_t extra = data.size() - replaced;
        if (extra > limit_ || bytes_.size() > limit_ - extra) throw Refused("an insertion past the size limit");
        bytes_.resize(bytes_.size() + extra);
    }
    // Taken after the resize, which may move the buffer.
    char* at = bytes_.data() + start;
    std::memmove(at + data.size(), at + replaced, tail);
    if (!data.isEmpty()) std::memcpy(at, data.data(), data.size());
    bytes_.resize(start + data.size() + tail);
    position_ = start + data.size();
}

void MemoryImageStream::removeBlock(unsigned long start, unsigned long length) {
    if (start >= bytes_.size() || length == 0) return;
    const std::size_t n = std::min<std::size_t>(length, bytes_.size() - start);
    bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(start + n));
    position_ = start;
}

// Like a file: a position before the start is refused, one past the end is allowed.
void MemoryImageStream::seek(long offset, Position p) {
    long base = 0;
    if (p == Current)
        base = static_cast<long>(position_);
    else if (p == End)
        base = static_cast<long>(bytes_.size());
    // A refused seek leaves the position where it was.
    if ((offset < 0 && base < -offset) || (offset > 0 && base > LONG_MAX - offset)) return;
    position_ = static_cast<std::size_t>(base + offset);
}

long MemoryImageStream::tell() const { return static_cast<long>(position_); }

long MemoryImageStream::length() { return static_cast<long>(bytes_.size()); }

void MemoryImageStream::truncate(long length) {
    if (length < 0) return;
    const auto size = static_cast<std::size_t>(length);
    if (size > bytes_.size())
        grow(size);
    else
        bytes_.resize(size);
}

}  // namespace Trellum::Audio
