#include "Metadata/TagMappings/SetXiphCommentFromMetadata.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/PictureImageInfo.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagMappings/TagFieldWriter.h"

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
        tag->removeAllPictures();
        for (const auto& picture : metadata.GetAttachedPictures()) {
            const auto image = TagMapping::ProbePicture(picture->GetData());
            if (!image) {
                // Skipped, and the pictures after it are still written.
                allPicturesWritten = false;
                continue;
            }
            // TagLib renders the block as a base64 METADATA_BLOCK_PICTURE value.
            tag->addPicture(TagMapping::NewPictureBlock(*picture, *image));
        }
    }
    return allPicturesWritten;
}

}  // namespace Trellum::Audio
