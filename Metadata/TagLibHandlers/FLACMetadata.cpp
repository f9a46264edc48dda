/*
 * Describes FLAC to the shared handler template and adds the picture blocks, which the tag lists
 * do not cover. On reading, the blocks are appended to the pictures already collected from the
 * tags. On writing, the tags come first, then the blocks are rebuilt from the metadata object's
 * pictures; these changes are made on the open file object and reach the disk when it is saved.
 */
#include "Metadata/TagLibHandlers/FLACMetadata.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/PictureImageInfo.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"
#include "Metadata/TagMappings/TagMappingSupport.h"
#include "Utils/Logger.h"

#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>

namespace Trellum::Audio {

namespace {

// FLAC picture blocks are the one place FLAC pictures are written: they replace every block
// the file had, and pictures that are no image are logged and skipped.
void WritePictureBlocks(TagLib::FLAC::File& file, const std::vector<std::shared_ptr<AttachedPicture>>& pictures) {
    // Clearing first also covers an empty list: a file whose pictures were all removed ends up
    // with no blocks.
    file.removePictures();
    for (const auto& picture : pictures) {
        const auto image = TagMapping::ProbePicture(picture->GetData());
        if (!image) {
            if (Logger::currentLogLevel >= Logger::error)
                Logger::Log(Logger::error, "org.velmor.Vantrel.AudioMetadata.FLAC",
                            "Skipping album art (unable to create image)",
                            "virtual bool Trellum::Audio::FLACMetadata::_WriteMetadata(CFErrorRef *)", __FILE__,
                            __LINE__);
            continue;
        }
        // The file takes ownership of the new block, so it is not deleted here. The probed image
        // details go into the block together with the picture.
        file.addPicture(TagMapping::NewPictureBlock(*picture, *image));
    }
}

}  // namespace

struct FLACFormat {
    using File = TagLib::FLAC::File;
    static constexpr CFStringRef kFormatName = CFSTR("FLAC");
    static constexpr CFStringRef kExtensions[] = {CFSTR("flac")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/flac")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid FLAC file."),
        CFSTR("Not a FLAC file"),
    };
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::LongLong;
    // With a title in all three tags, the Vorbis comment's is kept, since it is read last.
    static constexpr TagKind kReadOrder[] = {TagKind::ID3v1, TagKind::ID3v2, TagKind::XiphComment};
    // ID3 tags are updated only where the file has them, while the Vorbis comment is created when
    // missing. The ID3v2 entry asks for pictures too, so a file with that tag carries them there
    // as well as in its picture blocks.
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::ID3v1, TagUpdate::IfPresent, false},
                                                {TagKind::ID3v2, TagUpdate::IfPresent, true},
                                                {TagKind::XiphComment, TagUpdate::Always, false}};
    static constexpr TagFamily kFamily = TagFamily::VorbisComment;
    static constexpr bool kDropDuplicatePictures = true;

    // After the three tags, the picture blocks: read in file order, and written as the only
    // place the pictures go (the Vorbis comment keeps none).
    static void ReadMore(File& file, CFMutableDictionaryRef, Pictures& pictures) {
        for (const auto* block : file.pictureList()) {
            // The local keeps the buffer behind bytes.data() alive during the FromBytes call.
            const TagLib::ByteVector bytes = block->data();
            CFWrapper<CFStringRef> description(TagMapping::CreateString(block->description()));
            // The cast carries the block's type number over unchanged, so AttachedPicture::Type
            // has to use the same numbering as FLAC.
            pictures.push_back(AttachedPicture::FromBytes(
                bytes.data(), bytes.size(), static_cast<AttachedPicture::Type>(block->type()), description));
        }
    }
    static void WriteMore(File& file, const Metadata& metadata) {
        file.xiphComment(true)->removeAllPictures();
        WritePictureBlocks(file, metadata.GetAttachedPictures());
    }
};

template class FormatHandler<FLACFormat>;

}  // namespace Trellum::Audio
