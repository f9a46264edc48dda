#include "Metadata/WavPackMetadata.h"

#include "Metadata/AddAPETagToDictionary.h"
#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v1TagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetAPETagFromMetadata.h"
#include "Metadata/SetID3v1TagFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/wavpackfile.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid WavPack file."),
    CFSTR("Not a WavPack file"),
};

const CFStringRef kFormatName = CFSTR("WavPack");

} // namespace

CFArrayRef WavPack::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("wv")}); }

CFArrayRef WavPack::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/wavpack")}); }

bool WavPack::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("wv")}, extension);
}

bool WavPack::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/wavpack")}, mimeType);
}

Metadata::unique_ptr WavPack::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new WavPack(url)); }

WavPack::WavPack(CFURLRef url) : Metadata(url) {}

WavPack::~WavPack() = default;

bool WavPack::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::WavPack::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                if (const int bits = properties->bitsPerSample(); bits > 0)
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
                if (const unsigned int frames = properties->sampleFrames(); frames > 0 && frames <= INT_MAX)
                    Trellum::AddIntToDictionary(metadata, kTotalFramesKey, static_cast<int>(frames));
            }
            if (file.hasID3v1Tag())
                AddID3v1TagToDictionary(metadata, file.ID3v1Tag(false));
            if (file.hasAPETag())
                AddAPETagToDictionary(metadata, pictures, file.APETag(false));
            TagLibHandler::DropDuplicatePictures(pictures);
        });
}

bool WavPack::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&WavPack::CreateMetadata, TagFamily::APE}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::WavPack::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            if (file.hasID3v1Tag())
                SetID3v1TagFromMetadata(*this, file.ID3v1Tag(false));
            SetAPETagFromMetadata(*this, file.APETag(true), true);
        });
}

} // namespace Trellum::Audio
