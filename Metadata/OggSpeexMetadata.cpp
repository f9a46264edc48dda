/*
 * Handles Ogg Speex files by passing TagLibHandler a pair of callbacks for each direction: the
 * first opens a TagLib Speex file on the given stream, the second copies between that file and
 * this object. Text and pictures both travel through the Vorbis comment, while audio properties
 * are only read.
 */
#include "Metadata/OggSpeexMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddXiphCommentToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetXiphCommentFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/speexfile.h>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid Ogg Speex file."),
    CFSTR("Not an Ogg Speex file"),
};

const CFStringRef kFormatName = CFSTR("Ogg Speex");

} // namespace

CFArrayRef OggSpeexMetadata::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("spx")}); }

CFArrayRef OggSpeexMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/speex")}); }

bool OggSpeexMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("spx")}, extension);
}

// The MIME type is spelled out here and in CreateSupportedMIMETypes; the two must stay the same,
// or the handler would advertise a type it turns down.
bool OggSpeexMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/speex")}, mimeType);
}

Metadata::unique_ptr OggSpeexMetadata::CreateMetadata(CFURLRef url) {
    return Metadata::unique_ptr(new OggSpeexMetadata(url));
}

OggSpeexMetadata::OggSpeexMetadata(CFURLRef url) : Metadata(url) {}

OggSpeexMetadata::~OggSpeexMetadata() = default;

bool OggSpeexMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // The second argument asks TagLib to parse the audio properties, which the next
            // callback needs.
            return std::make_unique<TagLib::Ogg::Speex::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            // A null result skips only the audio properties, not the tags.
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
            }
            AddXiphCommentToDictionary(metadata, pictures, file.tag());
        });
}

bool OggSpeexMetadata::_WriteMetadata(CFErrorRef *error) {
    // CreateMetadata is given as the factory for the object that reads the result back, and the
    // tag family tells the comparison which kind of tag was written.
    return TagLibHandler::WriteFile(
        *this, {&OggSpeexMetadata::CreateMetadata, TagFamily::VorbisComment}, error, kTexts,
        [](TagLib::IOStream *stream) {
            // Opened without audio properties, as only the comment is edited.
            return std::make_unique<TagLib::Ogg::Speex::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) { SetXiphCommentFromMetadata(*this, file.tag(), true); });
}

} // namespace Trellum::Audio
