#include "Metadata/TagLibHandlers/OggFLACMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/oggflacfile.h>

namespace Trellum::Audio {

namespace {

// TagLib 1.13 writes the comment block back with the last-metadata-block flag cleared, so a
// file whose comment was its last metadata block reads as one whose metadata runs on into the
// audio (and short clips no longer open). The block is written here with the flag it had.
// Each metadata block is one packet after the stream header packet.
bool SaveKeepingTheLastBlockFlag(TagLib::Ogg::FLAC::File& file) {
    constexpr unsigned kMaxBlocks = 1024;
    for (unsigned i = 1; i < kMaxBlocks; ++i) {
        const TagLib::ByteVector block = file.packet(i);
        if (block.size() < 4) return false;
        const bool last = (static_cast<unsigned char>(block[0]) & 0x80) != 0;
        if ((block[0] & 0x7F) != 4) {
            if (last) return false;  // no comment block to replace
            continue;
        }
        const TagLib::ByteVector comment = file.tag()->render(false);
        if (comment.size() >= (1u << 24)) return false;  // more than a metadata block can hold
        TagLib::ByteVector packet = TagLib::ByteVector::fromUInt(comment.size());
        packet[0] = static_cast<char>(4 | (last ? 0x80 : 0));
        packet.append(comment);
        file.setPacket(i, packet);
        return file.TagLib::Ogg::File::save();
    }
    return false;
}

}  // namespace

struct OggFLACFormat : TagLayout::XiphCommentOnly {
    using File = TagLib::Ogg::FLAC::File;
    static constexpr CFStringRef kFormatName = CFSTR("Ogg FLAC");
    static constexpr CFStringRef kExtensions[] = {CFSTR("ogg"), CFSTR("oga")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/ogg")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Ogg file."),
        CFSTR("Not an Ogg file"),
    };
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::None;

    static bool Save(File& file, TagKinds) { return SaveKeepingTheLastBlockFlag(file); }
};

template class FormatHandler<OggFLACFormat>;

}  // namespace Trellum::Audio
