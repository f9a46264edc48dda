/*
 * Reads and writes the metadata of FLAC files, which can hold an ID3v1 tag, an ID3v2 tag, a Vorbis
 * comment and picture blocks at once. Reading gathers from them in that order into one dictionary
 * and one picture list, then drops duplicate pictures. Writing updates the ID3 tags only where the
 * file has them, but always fills the Vorbis comment and rebuilds the picture blocks. The shared
 * TagLibHandler routines drive both, given one function to open the file and one to move the
 * values.
 */
#include "Metadata/FLACMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddID3v1TagToDictionary.h"
#include "Metadata/AddID3v2TagToDictionary.h"
#include "Metadata/AddXiphCommentToDictionary.h"
#include "Metadata/AttachedPicture.h"
#include "Metadata/CFDictionaryUtilities.h"
#include "Metadata/PictureImageInfo.h"
#include "Metadata/SetID3v1TagFromMetadata.h"
#include "Metadata/SetID3v2TagFromMetadata.h"
#include "Metadata/SetXiphCommentFromMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include "Metadata/TagLibStringUtilities.h"
#include "Metadata/TagMappingSupport.h"
#include "Utils/Logger.h"
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>

#include <climits>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid FLAC file."),
    CFSTR("Not a FLAC file"),
};

const CFStringRef kFormatName = CFSTR("FLAC");

// FLAC picture blocks are the one place FLAC pictures are written: they replace every block
// the file had, and pictures that are no image are logged and skipped.
void WritePictureBlocks(TagLib::FLAC::File &file, const std::vector<std::shared_ptr<AttachedPicture>> &pictures) {
    // Clearing has to come before the loop: with two blocks in the file and one picture in the
    // list, one block must be left, not three.
    file.removePictures();
    for (const auto &picture : pictures) {
        CFDataRef data = picture->GetData();
        // Probing comes before the block is allocated, so the skip below leaks nothing. Null data
        // gives no result either and so never reaches CFDataGetBytePtr.
        const auto image = TagMapping::ProbePicture(data);
        if (!image) {
            if (Logger::currentLogLevel >= Logger::error)
                Logger::Log(
                    Logger::error, "org.velmor.Vantrel.AudioMetadata.FLAC", "Skipping album art (unable to create image)",
                    "virtual bool Trellum::Audio::FLACMetadata::_WriteMetadata(CFErrorRef *)", __FILE__, __LINE__);
            // One unusable picture does not stop the others from being written. ReadsBackAsWritten
            // passes over the same pictures for this family, so it does not miss them.
            continue;
        }
        auto *block = new TagLib::FLAC::Picture();
        block->setData(TagLib::ByteVector(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                                          static_cast<unsigned>(CFDataGetLength(data))));
        // The type crosses over as its bare number, here and in the read, so the two enumerations
        // have to keep the same values.
        block->setType(static_cast<TagLib::FLAC::Picture::Type>(picture->GetType()));
        if (CFStringRef description = picture->GetDescription())
            block->setDescription(Trellum::Audio::StringFromCFString(description));
        // The MIME type and each dimension are set only if the probe found them; otherwise the
        // block keeps its defaults.
        if (!image->mimeType.isEmpty())
            block->setMimeType(image->mimeType);
        if (image->height)
            block->setHeight(*image->height);
        if (image->width)
            block->setWidth(*image->width);
        if (image->depth)
            block->setColorDepth(*image->depth);
        // The file owns the block from here on, so it must not be deleted.
        file.addPicture(block);
    }
}

} // namespace

CFArrayRef FLACMetadata::CreateSupportedFileExtensions() { return TagLibHandler::CreateArray({CFSTR("flac")}); }

CFArrayRef FLACMetadata::CreateSupportedMIMETypes() { return TagLibHandler::CreateArray({CFSTR("audio/flac")}); }

bool FLACMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("flac")}, extension);
}

bool FLACMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("audio/flac")}, mimeType);
}

Metadata::unique_ptr FLACMetadata::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new FLACMetadata(url)); }

FLACMetadata::FLACMetadata(CFURLRef url) : Metadata(url) {}

FLACMetadata::~FLACMetadata() = default;

bool FLACMetadata::_ReadMetadata(CFErrorRef *error) {
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts,
        [](TagLib::IOStream *stream) {
            // The true asks TagLib to read the audio properties, which the write does without.
            return std::make_unique<TagLib::FLAC::File>(stream, TagLib::ID3v2::FrameFactory::instance(), true,
                                                        TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kFormatName);
            if (auto *properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                if (const int bits = properties->bitsPerSample(); bits > 0)
                    Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
                // In a FLAC stream a count of zero means the length is unknown, so it is not
                // stored. The upper bound keeps the signed value from turning negative.
                if (const unsigned long long frames = properties->sampleFrames(); frames > 0 && frames <= LLONG_MAX)
                    Trellum::AddLongLongToDictionary(metadata, kTotalFramesKey, static_cast<long long>(frames));
            }
            // The order of the three sources matters: the Vorbis comment, the one that is always
            // written, comes last so that its values can replace those of the ID3 tags. The false
            // arguments ask for an existing tag without creating one.
            if (file.hasID3v1Tag())
                AddID3v1TagToDictionary(metadata, file.ID3v1Tag(false));
            if (file.hasID3v2Tag())
                AddID3v2TagToDictionary(metadata, pictures, file.ID3v2Tag(false));
            if (file.hasXiphComment())
                AddXiphCommentToDictionary(metadata, pictures, file.xiphComment(false));
            for (const auto *block : file.pictureList()) {
                // This local keeps the bytes alive until CFDataCreate has copied them.
                const TagLib::ByteVector bytes = block->data();
                CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(bytes.data()),
                                              static_cast<CFIndex>(bytes.size()));
                CFStringRef description = TagMapping::CreateString(block->description());
                pictures.push_back(std::make_shared<AttachedPicture>(
                    data, static_cast<AttachedPicture::Type>(block->type()), description));
                if (description)
                    CFRelease(description);
                if (data)
                    CFRelease(data);
            }
            // Has to wait until all sources are in, since the same cover may sit in the ID3v2 tag,
            // the Vorbis comment and a picture block.
            TagLibHandler::DropDuplicatePictures(pictures);
        });
}

bool FLACMetadata::_WriteMetadata(CFErrorRef *error) {
    // For the Vorbis comment family ReadsBackAsWritten counts every key as kept, so none is
    // excused as it would be for ID3v2.
    return TagLibHandler::WriteFile(
        *this, {&FLACMetadata::CreateMetadata, TagFamily::VorbisComment}, error, kTexts,
        [](TagLib::IOStream *stream) {
            return std::make_unique<TagLib::FLAC::File>(stream, TagLib::ID3v2::FrameFactory::instance(), false,
                                                        TagLib::AudioProperties::Average);
        },
        [this](auto &file) {
            // ID3 tags already in the file are updated too: left alone, they would bring old
            // values back on the next read for keys the Vorbis comment no longer has. Files
            // without them do not gain any.
            if (file.hasID3v1Tag())
                SetID3v1TagFromMetadata(*this, file.ID3v1Tag(false));
            if (file.hasID3v2Tag())
                SetID3v2TagFromMetadata(*this, file.ID3v2Tag(false), true);
            // The true creates the comment if the file has none, so the pointer can be used below
            // without a check.
            auto *comment = file.xiphComment(true);
            SetXiphCommentFromMetadata(*this, comment, false);
            // Pictures in the Vorbis comment would survive every edit of the picture list.
            comment->removeAllPictures();
            WritePictureBlocks(file, GetAttachedPictures());
        });
}

} // namespace Trellum::Audio
