/*
 * Connects Ogg Opus files to the shared TagLibHandler read and write functions. Each direction
 * supplies a callback that opens the stream as a TagLib Opus file and one that moves values
 * between its Vorbis comment and this object. The static functions answer which files the handler
 * takes.
 */
#include "Metadata/OggOpusMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddXiphCommentToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetXiphCommentFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/opusfile.h>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid Ogg Opus file."),
    CFSTR("Not an Ogg Opus file"),
};

const CFStringRef kFormatName = CFSTR("Ogg Opus");

} // namespace

CFArrayRef OggOpusMetadata::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("opus")}); }

CFArrayRef OggOpusMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/opus")}); }

// Repeats the list in CreateSupportedFileExtensions, so a new extension has to be added in both
// places.
bool OggOpusMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("opus")}, extension);
}

bool OggOpusMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/opus")}, mimeType);
}

Metadata::unique_ptr OggOpusMetadata::CreateMetadata(CFURLRef url) {
    return Metadata::unique_ptr(new OggOpusMetadata(url));
}

OggOpusMetadata::OggOpusMetadata(CFURLRef url) : Metadata(url) {}

OggOpusMetadata::~OggOpusMetadata() = default;

bool OggOpusMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::Ogg::Opus::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            // TagLib may have no properties to give; the format name and the comment are still
            // recorded then.
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
            }
            // Pictures are passed along with the dictionary because a Vorbis comment can carry
            // cover art among its fields.
            AddXiphCommentToDictionary(metadata, pictures, file.tag());
        });
}

bool OggOpusMetadata::_WriteMetadata(CFErrorRef *error) {
    // The factory and the tag family go along so that written bytes can be read back by a new
    // object of this class and compared.
    return TagLibHandler::WriteFile(
        *this, {&OggOpusMetadata::CreateMetadata, TagFamily::VorbisComment}, error, kTexts,
        [](TagLib::IOStream *stream) {
            // The properties are not parsed here, since the edit changes only the comment.
            return std::make_unique<TagLib::Ogg::Opus::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) { SetXiphCommentFromMetadata(*this, file.tag(), true); });
}

} // namespace Trellum::Audio
