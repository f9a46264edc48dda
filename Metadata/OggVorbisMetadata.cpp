#include "Metadata/OggVorbisMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddXiphCommentToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetXiphCommentFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/vorbisfile.h>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid Ogg Vorbis file."),
    CFSTR("Not an Ogg Vorbis file"),
};

const CFStringRef kFormatName = CFSTR("Ogg Vorbis");

} // namespace

CFArrayRef OggVorbisMetadata::CreateSupportedFileExtensions() {
    return TagLibHandler::CreateArray({CFSTR("ogg"), CFSTR("oga")});
}

CFArrayRef OggVorbisMetadata::CreateSupportedMIMETypes() {
    return TagLibHandler::CreateArray({CFSTR("audio/ogg-vorbis")});
}

bool OggVorbisMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("ogg"), CFSTR("oga")}, extension);
}

bool OggVorbisMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/ogg-vorbis")}, mimeType);
}

Metadata::unique_ptr OggVorbisMetadata::CreateMetadata(CFURLRef url) {
    return Metadata::unique_ptr(new OggVorbisMetadata(url));
}

OggVorbisMetadata::OggVorbisMetadata(CFURLRef url) : Metadata(url) {}

OggVorbisMetadata::~OggVorbisMetadata() = default;

bool OggVorbisMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
            }
            AddXiphCommentToDictionary(metadata, pictures, file.tag());
        });
}

bool OggVorbisMetadata::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&OggVorbisMetadata::CreateMetadata, TagFamily::VorbisComment}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) { SetXiphCommentFromMetadata(*this, file.tag(), true); });
}

} // namespace Trellum::Audio
