/*
 * Reads and writes AIFF tags by handing TagLibHandler three things: the error texts, a function
 * that opens the stream as a TagLib AIFF file, and a function that moves values between that file
 * and this object. A read fills the inherited metadata dictionary and picture list; a write puts
 * this object's values into the file's ID3v2 tag.
 */
#include "Metadata/AIFFMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v2TagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetID3v2TagFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/aifffile.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid AIFF file."),
    CFSTR("Not an AIFF file"),
};

const CFStringRef kFormatName = CFSTR("AIFF");

} // namespace

CFArrayRef AIFFMetadata::CreateSupportedFileExtensions() {
    // HandlesFilesWithExtension repeats this list, so a new extension has to go into both, or the
    // advertised types and the accepted ones drift apart.
    return TagLibHandler::CreateArray({CFSTR("aiff"), CFSTR("aif")});
}

CFArrayRef AIFFMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/aiff")}); }

bool AIFFMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("aiff"), CFSTR("aif")}, extension);
}

bool AIFFMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/aiff")}, mimeType);
}

// Only builds the object; no value is there until one of the read calls has succeeded.
Metadata::unique_ptr AIFFMetadata::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new AIFFMetadata(url)); }

AIFFMetadata::AIFFMetadata(CFURLRef url) : Metadata(url) {}

AIFFMetadata::~AIFFMetadata() = default;

bool AIFFMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // The true asks TagLib to parse the audio properties, which the next function reads.
            return std::make_unique<TagLib::RIFF::AIFF::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                // A bit depth of 0 or less leaves the key out instead of storing a false value.
                if (const int bits = properties->bitsPerSample(); bits > 0)
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
                // The unsigned count is widened before it is stored: 3,000,000,000 frames would
                // come out negative in a signed 32-bit int.
                if (const unsigned int frames = properties->sampleFrames())
                    Trellum::AddLongLongToDictionary(metadata, kTotalFramesKey, static_cast<long long>(frames));
            }
            if (file.hasID3v2Tag())
                AddID3v2TagToDictionary(metadata, pictures, file.tag());
        });
}

bool AIFFMetadata::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&AIFFMetadata::CreateMetadata, TagFamily::ID3v2}, error, kTexts,
        [](TagLib::IOStream *stream) {
            // Audio properties are not parsed here, since the write touches the tag alone.
            return std::make_unique<TagLib::RIFF::AIFF::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) { SetID3v2TagFromMetadata(*this, file.tag(), true); });
}

} // namespace Trellum::Audio
