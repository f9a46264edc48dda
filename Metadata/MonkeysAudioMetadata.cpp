#include "Metadata/MonkeysAudioMetadata.h"

#include "Metadata/AddAPETagToDictionary.h"
#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v1TagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetAPETagFromMetadata.h"
#include "Metadata/SetID3v1TagFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/apefile.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid Monkey's Audio file."),
    CFSTR("Not a Monkey's Audio file"),
};

const CFStringRef kFormatName = CFSTR("Monkey's Audio");

} // namespace

CFArrayRef MonkeysAudioMetadata::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("ape")}); }

CFArrayRef MonkeysAudioMetadata::CreateSupportedMIMETypes() {
    return TagLibHandler::CreateArray({CFSTR("audio/monkeys-audio")});
}

bool MonkeysAudioMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("ape")}, extension);
}

bool MonkeysAudioMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/monkeys-audio")}, mimeType);
}

Metadata::unique_ptr MonkeysAudioMetadata::CreateMetadata(CFURLRef url) {
    return Metadata::unique_ptr(new MonkeysAudioMetadata(url));
}

MonkeysAudioMetadata::MonkeysAudioMetadata(CFURLRef url) : Metadata(url) {}

MonkeysAudioMetadata::~MonkeysAudioMetadata() = default;

bool MonkeysAudioMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::APE::File>(stream, true, TagLib::AudioProperties::Average);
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

bool MonkeysAudioMetadata::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&MonkeysAudioMetadata::CreateMetadata, TagFamily::APE}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::APE::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            if (file.hasID3v1Tag())
                SetID3v1TagFromMetadata(*this, file.ID3v1Tag(false));
            SetAPETagFromMetadata(*this, file.APETag(true), true);
        });
}

} // namespace Trellum::Audio
