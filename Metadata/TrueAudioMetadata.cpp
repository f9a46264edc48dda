/*
 * Reads and writes the tags of True Audio files through TagLib. Both directions hand a shared
 * helper two lambdas, one that opens a TagLib file on a stream and one that moves the values.
 * Reading fills the metadata dictionary with audio properties first and tags after them; writing
 * goes the other way, from this object into the file's tags.
 */
#include "Metadata/TrueAudioMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v1TagToDictionary.h"
#include "Metadata/AddID3v2TagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetID3v1TagFromMetadata.h"
#include "Metadata/SetID3v2TagFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/trueaudiofile.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid True Audio file."),
    CFSTR("Not a True Audio file"),
};

const CFStringRef kFormatName = CFSTR("True Audio");

} // namespace

// The extension is listed again in HandlesFilesWithExtension, so a new one belongs in both places.
// The same holds for the MIME type.
CFArrayRef TrueAudioMetadata::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("tta")}); }

CFArrayRef TrueAudioMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/x-tta")}); }

bool TrueAudioMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("tta")}, extension);
}

bool TrueAudioMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/x-tta")}, mimeType);
}

Metadata::unique_ptr TrueAudioMetadata::CreateMetadata(CFURLRef url) {
    return Metadata::unique_ptr(new TrueAudioMetadata(url));
}

TrueAudioMetadata::TrueAudioMetadata(CFURLRef url) : Metadata(url) {}

TrueAudioMetadata::~TrueAudioMetadata() = default;

bool TrueAudioMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // The second argument asks TagLib to parse the audio properties, which the next lambda
            // reads; with false, audioProperties() would be null.
            return std::make_unique<TagLib::TrueAudio::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                if (const int bits = properties->bitsPerSample(); bits > 0)
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
                // The dictionary helper takes an int, so a count above INT_MAX is left out here
                // instead of turning negative, and zero is not stored as a length.
                if (const unsigned int frames = properties->sampleFrames(); frames > 0 && frames <= INT_MAX)
                    Trellum::AddIntToDictionary(metadata, kTotalFramesKey, static_cast<int>(frames));
            }
            // ID3v1 goes first so that ID3v2 can replace its values, which are cut to short fixed
            // lengths. Passing false means that looking at a tag never creates one.
            if (file.hasID3v1Tag())
                AddID3v1TagToDictionary(metadata, file.ID3v1Tag(false));
            if (file.hasID3v2Tag())
                AddID3v2TagToDictionary(metadata, pictures, file.ID3v2Tag(false));
        });
}

bool TrueAudioMetadata::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&TrueAudioMetadata::CreateMetadata, TagFamily::ID3v2}, error, kTexts,
        [](TagLib::IOStream *stream) {
            // Only tags change on this path, so the audio properties are not parsed.
            return std::make_unique<TagLib::TrueAudio::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            // An ID3v1 tag is updated when the file has one, so it does not keep old values beside
            // the new ID3v2 ones, but none is added.
            if (file.hasID3v1Tag())
                SetID3v1TagFromMetadata(*this, file.ID3v1Tag(false));
            // Passing true creates the ID3v2 tag when the file lacks one, so edits have a place to
            // go. The last argument also replaces the pictures.
            SetID3v2TagFromMetadata(*this, file.ID3v2Tag(true), true);
        });
}

} // namespace Trellum::Audio
