/*
 * Reads and writes the tags of MP3 files through TagLib, handing stream opening and error
 * reporting to the shared helpers. Reading merges up to three kinds of tag into one dictionary and
 * one picture collection. Writing updates the APE and ID3v1 tags that already hold something,
 * makes sure there is an ID3v2 tag, and saves just those kinds.
 */
#include "Metadata/MP3Metadata.h"

#include "Metadata/AddAPETagToDictionary.h"
#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v1TagToDictionary.h"
#include "Metadata/AddID3v2TagToDictionary.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/SetAPETagFromMetadata.h"
#include "Metadata/SetID3v1TagFromMetadata.h"
#include "Metadata/SetID3v2TagFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include <taglib/id3v2framefactory.h>
#include <taglib/mpegfile.h>
#include <taglib/xingheader.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid MPEG file."),
    CFSTR("Not an MPEG file"),
};

const CFStringRef kFormatName = CFSTR("MP3");

} // namespace

CFArrayRef MP3Metadata::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("mp3")}); }

CFArrayRef MP3Metadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/mpeg")}); }

bool MP3Metadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("mp3")}, extension);
}

bool MP3Metadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/mpeg")}, mimeType);
}

Metadata::unique_ptr MP3Metadata::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new MP3Metadata(url)); }

MP3Metadata::MP3Metadata(CFURLRef url) : Metadata(url) {}

MP3Metadata::~MP3Metadata() = default;

bool MP3Metadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // The flag true has TagLib read the audio properties, which the callback below needs
            // for the duration data and the Xing header.
            return std::make_unique<TagLib::MPEG::File>(stream, TagLib::ID3v2::FrameFactory::instance(), true,
                                                        TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                // An MPEG stream without a Xing, Info or VBRI header declares no frame count.
                if (const auto *xing = properties->xingHeader())
                    if (const unsigned int frames = xing->totalFrames(); frames > 0 && frames <= INT_MAX)
                        Trellum::AddIntToDictionary(metadata, kTotalFramesKey, static_cast<int>(frames));
            }
            // The tags go into the same dictionary one after another, so the order of these three
            // blocks sets the precedence. Passing false asks for the existing tag without creating
            // one.
            if (file.hasAPETag())
                AddAPETagToDictionary(metadata, pictures, file.APETag(false));
            if (file.hasID3v1Tag())
                AddID3v1TagToDictionary(metadata, file.ID3v1Tag(false));
            if (file.hasID3v2Tag())
                AddID3v2TagToDictionary(metadata, pictures, file.ID3v2Tag(false));
            // Runs last, because both the APE and the ID3v2 tag may have added the same picture.
            TagLibHandler::DropDuplicatePictures(pictures);
        });
}

bool MP3Metadata::_WriteMetadata(CFErrorRef *error) {
    // Only the tags that were updated are saved: TagLib would otherwise drop an empty APE or
    // ID3v1 tag that this handler leaves alone.
    int updated = TagLib::MPEG::File::ID3v2;
    return TagLibHandler::WriteFile(
        *this, {&MP3Metadata::CreateMetadata, TagFamily::ID3v2}, error, kTexts,
        [](TagLib::IOStream *stream) {
            // Audio properties play no part in writing tags, so false skips reading them.
            return std::make_unique<TagLib::MPEG::File>(stream, TagLib::ID3v2::FrameFactory::instance(), false,
                                                        TagLib::AudioProperties::Average);
        },
        [this, &updated](auto &file) {
            // An absent or empty APE tag is neither filled nor marked. With a filled APE tag and
            // no ID3v1 tag, the mask ends up as ID3v2 | APE, that is 2 | 4 = 6.
            if (file.hasAPETag() && !file.APETag(false)->isEmpty()) {
                SetAPETagFromMetadata(*this, file.APETag(false), true);
                updated |= TagLib::MPEG::File::APE;
            }
            if (file.hasID3v1Tag() && !file.ID3v1Tag(false)->isEmpty()) {
                SetID3v1TagFromMetadata(*this, file.ID3v1Tag(false));
                updated |= TagLib::MPEG::File::ID3v1;
            }
            // Passing true creates the ID3v2 tag when the file has none. It needs no bit set here,
            // since the mask starts out with ID3v2. The save callback below holds the mask by
            // reference; a copy would be taken before this callback runs and would miss the APE
            // and ID3v1 bits.
            SetID3v2TagFromMetadata(*this, file.ID3v2Tag(true), true);
        },
        [&updated](auto &file) {
            // Never duplicated: TagLib's plain save() would copy the ID3v2 values into a new ID3v1 tag.
            return file.save(updated, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
        });
}

} // namespace Trellum::Audio
