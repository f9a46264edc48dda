#include "Metadata/TagLibDSF/DSFFile.h"

#include <taglib/id3v2header.h>

namespace Trellum::Audio::DSF {

namespace {

// "DSD " chunk: id, chunk size (28), total file size, pointer to the metadata chunk.
constexpr unsigned kDSDChunkSize = 28;
constexpr unsigned kFileSizeField = 12;
constexpr unsigned kMetadataPointerField = 20;
// "fmt " chunk, directly after it; 52 bytes in every version of the format.
constexpr unsigned kFmtChunkSize = 52;
// "data" chunk header: id and chunk size (the header's 12 bytes included).
constexpr unsigned kDataChunkHeaderSize = 12;

std::uint64_t le64(const TagLib::ByteVector& v, unsigned offset) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(v[offset + i])) << (8 * i);
    return value;
}

std::uint32_t le32(const TagLib::ByteVector& v, unsigned offset) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(v[offset + i])) << (8 * i);
    return value;
}

TagLib::ByteVector toLE64(std::uint64_t value) {
    TagLib::ByteVector v(8, '\0');
    for (unsigned i = 0; i < 8; ++i) v[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return v;
}

}  // namespace

File::File(TagLib::IOStream* stream, bool readProperties, TagLib::AudioProperties::ReadStyle style)
    : TagLib::File(stream) {
    if (isOpen()) read(readProperties, style);
}

File::File(TagLib::FileName file, bool readProperties, TagLib::AudioProperties::ReadStyle style) : TagLib::File(file) {
    if (isOpen()) read(readProperties, style);
}

File::~File() = default;

TagLib::ID3v2::Tag* File::tag() const { return tag_.get(); }

Properties* File::audioProperties() const { return properties_.get(); }

bool File::hasID3v2Tag() const { return metadataOffset_ != 0; }

void File::read(bool readProperties, TagLib::AudioProperties::ReadStyle style) {
    const long length = this->length();
    seek(0);
    const TagLib::ByteVector header = readBlock(kDSDChunkSize + kFmtChunkSize + kDataChunkHeaderSize);
    if (length < 0 || header.size() < kDSDChunkSize + kFmtChunkSize || !header.startsWith("DSD ") ||
        le64(header, 4) != kDSDChunkSize || header.mid(kDSDChunkSize, 4) != "fmt ") {
        setValid(false);
        return;
    }
    const auto fileLength = static_cast<std::uint64_t>(length);

    const unsigned f = kDSDChunkSize;
    const std::uint64_t fmtSize = le64(header, f + 4);
    const std::uint32_t channels = le32(header, f + 24);
    const std::uint32_t sampleRate = le32(header, f + 28);
    const std::uint32_t bitsPerSample = le32(header, f + 32);
    const std::uint64_t sampleCount = le64(header, f + 36);
    // Sizes and offsets are compared with what is left of the file, never added up first: a
    // size near 2^64 would wrap around.
    if (fmtSize < kFmtChunkSize || fmtSize > fileLength - kDSDChunkSize || channels == 0 || sampleRate == 0 ||
        (bitsPerSample != 1 && bitsPerSample != 8)) {
        setValid(false);
        return;
    }
    const std::uint64_t fmtEnd = kDSDChunkSize + fmtSize;

    // The layout a write relies on: the "fmt " chunk of its fixed size, the "data" chunk right
    // after it and inside the file, and the tag, if any, after the audio.
    std::uint64_t dataEnd = 0;
    if (fmtSize == kFmtChunkSize && header.size() == fmtEnd + kDataChunkHeaderSize && header.mid(fmtEnd, 4) == "data") {
        const std::uint64_t dataSize = le64(header, static_cast<unsigned>(fmtEnd + 4));
        if (dataSize >= kDataChunkHeaderSize && dataSize <= fileLength - fmtEnd) dataEnd = fmtEnd + dataSize;
    }

    // The tag is only believed where it can be: past the header chunks and inside the file,
    // starting with an ID3v2 header. Anything else is read as a file without a tag.
    const std::uint64_t pointer = le64(header, kMetadataPointerField);
    if (pointer >= fmtEnd && pointer <= fileLength && fileLength - pointer >= TagLib::ID3v2::Header::size()) {
        seek(static_cast<long>(pointer));
        if (readBlock(3) == "ID3") {
            tag_ = std::make_unique<TagLib::ID3v2::Tag>(this, static_cast<long>(pointer));
            metadataOffset_ = pointer;
            tagSize_ = tag_->header()->completeTagSize();
        }
    }
    if (!tag_) tag_ = std::make_unique<TagLib::ID3v2::Tag>();

    // A pointer past the end of the file is stale and mended by the next write, which appends
    // the tag; one into the header or the audio, or to bytes that are no tag, is not.
    writable_ =
        dataEnd != 0 && (pointer == 0 || pointer >= fileLength ||
                         (metadataOffset_ == pointer && pointer >= dataEnd && tagSize_ <= fileLength - pointer));

    if (readProperties)
        properties_ = std::make_unique<Properties>(sampleRate, channels, bitsPerSample, sampleCount, style);
}

bool File::save() {
    if (readOnly() || !isValid() || !writable_) return false;

    if (tag_->isEmpty()) {
        if (metadataOffset_ != 0) {
            removeBlock(static_cast<unsigned long>(metadataOffset_), static_cast<unsigned long>(tagSize_));
            metadataOffset_ = 0;
            tagSize_ = 0;
        }
    } else {
        const TagLib::ByteVector data = tag_->render();
        // A new tag goes after everything the file holds, so no byte of it is lost.
        const std::uint64_t offset = metadataOffset_ != 0 ? metadataOffset_ : static_cast<std::uint64_t>(length());
        insert(data, static_cast<unsigned long>(offset), static_cast<unsigned long>(tagSize_));
        metadataOffset_ = offset;
        tagSize_ = data.size();
    }
    return writeHeaderFields();
}

bool File::writeHeaderFields() {
    const long size = length();
    if (size < static_cast<long>(kDSDChunkSize)) return false;
    insert(toLE64(static_cast<std::uint64_t>(size)), kFileSizeField, 8);
    insert(toLE64(metadataOffset_), kMetadataPointerField, 8);
    return true;
}

}  // namespace Trellum::Audio::DSF
