#include "Metadata/OggFLACMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddXiphCommentToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetXiphCommentFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/oggflacfile.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid Ogg file."),
    CFSTR("Not an Ogg file"),
};

const CFStringRef kFormatName = CFSTR("Ogg FLAC");

// TagLib 1.13 writes the comment block back with the last-metadata-block flag cleared, so a
// file whose comment was its last metadata block reads as one whose metadata runs on into the
// audio (and short clips no longer open). The block is written here with the flag it had.
// Each metadata block is one packet after the stream header packet.
bool SaveKeepingTheLastBlockFlag(TagLib::Ogg::FLAC::File &file) {
    constexpr unsigned kMaxBlocks = 1024;
    for (unsigned i = 1; i < kMaxBlocks; ++i) {
        const TagLib::ByteVector block = file.packet(i);
        if (block.size() < 4)
            return false;
        const bool last = (static_cast<unsigned char>(block[0]) & 0x80) != 0;
        if ((block[0] & 0x7F) != 4) {
            if (last)
                return false; // no comment block to replace
            continue;
        }
        const TagLib::ByteVector comment = file.tag()->render(false);
        if (comment.size() >= (1u << 24))
            return false; // more than a metadata block can hold
        TagLib::ByteVector packet = TagLib::ByteVector::fromUInt(comment.size());
        packet[0] = static_cast<char>(4 | (last ? 0x80 : 0));
        packet.append(comment);
        file.setPacket(i, packet);
        return file.TagLib::Ogg::File::save();
    }
    return false;
}

} // namespace

CFArrayRef OggFLACMetadata::CreateSupportedFileExtensions() {
    return TagLibHandler::CreateArray({CFSTR("ogg"), CFSTR("oga")});
}

CFArrayRef OggFLACMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/ogg")}); }

bool OggFLACMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("ogg"), CFSTR("oga")}, extension);
}

bool OggFLACMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/ogg")}, mimeType);
}

Metadata::unique_ptr OggFLACMetadata::CreateMetadata(CFURLRef url) {
    return Metadata::unique_ptr(new OggFLACMetadata(url));
}

OggFLACMetadata::OggFLACMetadata(CFURLRef url) : Metadata(url) {}

OggFLACMetadata::~OggFLACMetadata() = default;

bool OggFLACMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::Ogg::FLAC::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                if (const int bits = properties->bitsPerSample(); bits > 0)
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
            }
            AddXiphCommentToDictionary(metadata, pictures, file.tag());
        });
}

bool OggFLACMetadata::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&OggFLACMetadata::CreateMetadata, TagFamily::VorbisComment}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::Ogg::FLAC::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) { SetXiphCommentFromMetadata(*this, file.tag(), true); }, SaveKeepingTheLastBlockFlag);
}

} // namespace Trellum::Audio
