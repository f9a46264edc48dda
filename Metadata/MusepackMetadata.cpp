/*
 * Reads and writes Musepack tags by giving the shared TagLibHandler functions one callback that
 * opens the stream and another that moves values between the TagLib file and this object's
 * metadata and pictures. Reading takes ID3v1 first and APE second; writing puts the edits into the
 * APE tag and also refreshes an ID3v1 tag that is already there.
 */
#include "Metadata/MusepackMetadata.h"

#include "Metadata/AddAPETagToDictionary.h"
#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v1TagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetAPETagFromMetadata.h"
#include "Metadata/SetID3v1TagFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/mpcfile.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid Musepack file."),
    CFSTR("Not a Musepack file"),
};

const CFStringRef kFormatName = CFSTR("Musepack");

} // namespace

CFArrayRef Musepack::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("mpc")}); }

CFArrayRef Musepack::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/musepack")}); }

bool Musepack::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("mpc")}, extension);
}

bool Musepack::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/musepack")}, mimeType);
}

Metadata::unique_ptr Musepack::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new Musepack(url)); }

Musepack::Musepack(CFURLRef url) : Metadata(url) {}

Musepack::~Musepack() = default;

bool Musepack::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // Audio properties are requested because the next callback copies them; _WriteMetadata
            // passes false, as it touches only tags.
            return std::make_unique<TagLib::MPC::File>(stream, true, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                // The count is stored as an int, so zero and anything above INT_MAX leave the key
                // unset; 3000000000 frames, for example, would otherwise turn negative.
                if (const unsigned int frames = properties->sampleFrames(); frames > 0 && frames <= INT_MAX)
                    Trellum::AddIntToDictionary(metadata, kTotalFramesKey, static_cast<int>(frames));
            }
            if (file.hasID3v1Tag())
                AddID3v1TagToDictionary(metadata, file.ID3v1Tag(false));
            // With false, APETag does not create a missing tag and can return null, hence the test
            // first.
            if (file.hasAPETag())
                AddAPETagToDictionary(metadata, pictures, file.APETag(false));
            TagLibHandler::DropDuplicatePictures(pictures);
        });
}

bool Musepack::_WriteMetadata(CFErrorRef *error) {
    return TagLibHandler::WriteFile(
        *this, {&Musepack::CreateMetadata, TagFamily::APE}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::MPC::File>(stream, false, TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            // A file without an ID3v1 tag does not gain one.
            if (file.hasID3v1Tag())
                SetID3v1TagFromMetadata(*this, file.ID3v1Tag(false));
            // Passing true creates the APE tag when the file has none, so the edits have somewhere
            // to go.
            SetAPETagFromMetadata(*this, file.APETag(true), true);
        });
}

} // namespace Trellum::Audio
