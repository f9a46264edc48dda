/*
 * Reads and writes the metadata of WAVE files, which can hold a RIFF INFO tag and an ID3v2 tag.
 * The helpers ReadFile and WriteFile run the lambdas given here: one opens the TagLib file, the
 * other copies values between it and this object. INFO passes through the generic fields alone,
 * while ID3v2 also carries pictures and the wider set of frames.
 */
#include "Metadata/WAVEMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v2TagToDictionary.h"
#include "Metadata/AddTagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetID3v2TagFromMetadata.h"
#include "Metadata/SetTagFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/wavfile.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid WAVE file."),
    CFSTR("Not a WAVE file"),
};

const CFStringRef kFormatName = CFSTR("WAVE");

} // namespace

// Both extensions appear again in HandlesFilesWithExtension, and the two lists must stay the same
// or a file type would be advertised but not accepted.
CFArrayRef WAVEMetadata::CreateSupportedFileExtensions() {
    return TagLibHandler::CreateArray({CFSTR("wave"), CFSTR("wav")});
}

CFArrayRef WAVEMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/wave")}); }

bool WAVEMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("wave"), CFSTR("wav")}, extension);
}

bool WAVEMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/wave")}, mimeType);
}

Metadata::unique_ptr WAVEMetadata::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new WAVEMetadata(url)); }

WAVEMetadata::WAVEMetadata(CFURLRef url) : Metadata(url) {}

WAVEMetadata::~WAVEMetadata() = default;

bool WAVEMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // Properties are requested here because the bit depth and frame count below come from
            // them.
            return std::make_unique<TagLib::RIFF::WAV::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                if (const int bits = properties->bitsPerSample(); bits > 0)
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
                // The limit is what an int can hold: at 44,100 frames a second that is about 13.5
                // hours. A longer file gets no total from this line.
                if (const unsigned int frames = properties->sampleFrames(); frames > 0 && frames <= INT_MAX)
                    Trellum::AddIntToDictionary(metadata, kTotalFramesKey, static_cast<int>(frames));
            }
            // TagLib returns a tag object even when the file has none, so the has-checks are what
            // tell a real tag from an empty one. INFO is read first, which lets ID3v2 values take
            // its place.
            if (file.hasInfoTag())
                AddTagToDictionary(metadata, file.InfoTag());
            if (file.hasID3v2Tag())
                AddID3v2TagToDictionary(metadata, pictures, file.ID3v2Tag());
        });
}

bool WAVEMetadata::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&WAVEMetadata::CreateMetadata, TagFamily::ID3v2}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::RIFF::WAV::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            // INFO is brought up to date only if the file already has it.
            if (file.hasInfoTag())
                SetTagFromMetadata(*this, file.InfoTag());
            // No check is needed, since TagLib's ID3v2Tag() gives a tag to fill for a file without
            // one.
            SetID3v2TagFromMetadata(*this, file.ID3v2Tag(), true);
        });
}

} // namespace Trellum::Audio
