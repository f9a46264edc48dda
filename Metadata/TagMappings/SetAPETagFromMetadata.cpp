/*
 * Replaces values in an APE tag with those of a metadata object. Text items go through the shared
 * field writer, which receives two lambdas, one to drop a key and one to append a value. Covers
 * are built here as binary items. Only the tag in memory changes; the caller saves the file.
 */
#include "Metadata/TagMappings/SetAPETagFromMetadata.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagMappings/TagFieldWriter.h"

namespace Trellum::Audio {

bool SetAPETagFromMetadata(const Metadata& metadata, TagLib::APE::Tag* tag, bool setAlbumArt) {
    if (!tag) return false;

    // LYRICS is written like every other text item: on WavPack, Musepack and Monkey's Audio files
    // the APE tag is the only place a lyrics edit can go.
    TagMapping::WriteTagFields(
        metadata, [tag](const TagLib::String& key) { tag->removeItem(key); },
        [tag](const TagLib::String& key, const TagLib::String& value) { tag->addValue(key, value, true); });

    if (setAlbumArt) {
        tag->removeItem("Cover Art (Front)");
        tag->removeItem("Cover Art (Back)");
        for (const auto& picture : metadata.GetAttachedPictures()) {
            const int type = picture->GetType();
            CFDataRef data = picture->GetData();
            if ((type != 3 && type != 4) || !data) continue;
            TagLib::ByteVector payload;
            if (CFStringRef description = picture->GetDescription())
                payload.append(Trellum::Audio::StringFromCFString(description).data(TagLib::String::UTF8));
            // The zero byte ends the description and the image follows it, so a picture without a
            // description starts with this byte.
            payload.append('\0');
            payload.append(TagLib::ByteVector(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                              static_cast<unsigned>(CFDataGetLength(data))));
            // setData replaces the item, so of two front covers the later one stays.
            tag->setData(type == 3 ? "Cover Art (Front)" : "Cover Art (Back)", payload);
        }
    }
    return true;
}

}  // namespace Trellum::Audio
