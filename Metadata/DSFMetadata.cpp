/*
 * Reads and writes the metadata of DSF files through the shared TagLibHandler routines. Each
 * routine is given one function that opens the stream as a DSF file and one that moves values
 * between that file and this object. Reading stores the format name and audio properties, then
 * adds the ID3v2 tag; writing touches the tag alone.
 */
#include "Metadata/DSFMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v2TagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetID3v2TagFromMetadata.h"
#include "Metadata/TagLibDSF/DSFFile.h"
#include "Metadata/TagLibHandlerSupport.h"

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid DSF file."),
    CFSTR("Not a DSF file"),
};

const CFStringRef kFormatName = CFSTR("DSD Stream File");

} // namespace

CFArrayRef DSFMetadata::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("dsf")}); }

CFArrayRef DSFMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/dsf")}); }

bool DSFMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("dsf")}, extension);
}

bool DSFMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/dsf")}, mimeType);
}

Metadata::unique_ptr DSFMetadata::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new DSFMetadata(url)); }

DSFMetadata::DSFMetadata(CFURLRef url) : Metadata(url) {}

DSFMetadata::~DSFMetadata() = default;

bool DSFMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // The write below passes false here, since it has no use for the audio properties.
            return std::make_unique<Trellum::Audio::DSF::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                // A bit depth of zero or less says nothing about the audio, so the key is left
                // out.
                if (const int bits = properties->bitsPerSample(); bits > 0)
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
                // The count is unsigned but stored as a signed number: 2^63 would come out
                // negative, so anything above LLONG_MAX (2^63 - 1) is left out, as is zero.
                if (const std::uint64_t frames = properties->sampleCount(); frames > 0 && frames <= LLONG_MAX)
                    Trellum::AddLongLongToDictionary(metadata, kTotalFramesKey, static_cast<long long>(frames));
            }
            // A file without a tag still reads successfully as far as this step goes, with its
            // audio properties alone.
            if (file.hasID3v2Tag())
                AddID3v2TagToDictionary(metadata, pictures, file.tag());
        });
}

bool DSFMetadata::_WriteMetadata(CFErrorRef *error) {
    // In ReadsBackAsWritten the ID3v2 family means that the MCN and the reference loudness are not
    // expected back.
    return TagLibHandler::WriteFile(
        *this, {&DSFMetadata::CreateMetadata, TagFamily::ID3v2}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<Trellum::Audio::DSF::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) { SetID3v2TagFromMetadata(*this, file.tag(), true); });
}

} // namespace Trellum::Audio
