/*
 * Writes a metadata object's fields into a Xiph comment and, on request, replaces its pictures.
 * The text fields go through the shared field writer, which is handed one function to remove a key
 * and one to add a value. Pictures are described by what probing their bytes finds, and one that
 * cannot be probed is left out. The tag may therefore already be changed when the result is false.
 */
#include "Metadata/SetXiphCommentFromMetadata.h"

#include "Metadata/AttachedPicture.h"
#include "Metadata/AudioMetadata.h"
#include "Metadata/PictureImageInfo.h"
#include "Metadata/TagFieldWriter.h"
#include "Metadata/TagLibStringUtilities.h"

#include <taglib/flacpicture.h>

namespace Trellum::Audio {

bool SetXiphCommentFromMetadata(const Metadata& metadata, TagLib::Ogg::XiphComment* tag, bool setAlbumArt) {
    if (!tag) return false;

    // removeFields, not removeField(key, ""): TagLib 1.13 removes nothing for the latter.
    TagMapping::WriteTagFields(
        metadata, [tag](const TagLib::String& key) { tag->removeFields(key); },
        [tag](const TagLib::String& key, const TagLib::String& value) { tag->addField(key, value, true); });

    bool allPicturesWritten = true;
    if (setAlbumArt) {
        // The old pictures go even if none of the new ones can be written.
        tag->removeAllPictures();
        for (const auto& picture : metadata.GetAttachedPictures()) {
            CFDataRef data = picture->GetData();
            const auto image = TagMapping::ProbePicture(data);
            if (!image) {
                // Skipped, and the pictures after it are still written.
                allPicturesWritten = false;
                continue;
            }
            // The comment takes ownership in addPicture and frees the block, so it must not be
            // deleted here.
            auto* block = new TagLib::FLAC::Picture();
            block->setData(TagLib::ByteVector(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                              static_cast<unsigned>(CFDataGetLength(data))));
            block->setType(static_cast<TagLib::FLAC::Picture::Type>(picture->GetType()));
            if (CFStringRef description = picture->GetDescription())
                block->setDescription(Trellum::Audio::StringFromCFString(description));
            if (!image->mimeType.isEmpty()) block->setMimeType(image->mimeType);
            // A dimension the probe did not find is left at the block's default of 0.
            if (image->width) block->setWidth(*image->width);
            if (image->height) block->setHeight(*image->height);
            if (image->depth) block->setColorDepth(*image->depth);
            tag->addPicture(block);  // TagLib renders it as a base64 METADATA_BLOCK_PICTURE value
        }
    }
    return allPicturesWritten;
}

}  // namespace Trellum::Audio
