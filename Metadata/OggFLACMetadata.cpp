#include "Metadata/OggFLACMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddXiphCommentToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetXiphCommentFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/oggflacfile.h>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid Ogg file."),
    CFSTR("Not an Ogg file"),
};

const CFStringRef kFormatName = CFSTR("Ogg FLAC");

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
        GetURL(), error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::Ogg::FLAC::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                if (const int bits = properties->bitsPerSample())
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
            }
            AddXiphCommentToDictionary(metadata, pictures, file.tag());
        });
}

bool OggFLACMetadata::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        GetURL(), error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::Ogg::FLAC::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) { SetXiphCommentFromMetadata(*this, file.tag(), true); });
}

} // namespace Trellum::Audio
