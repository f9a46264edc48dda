/*
 * Turns a Vorbis comment into dictionary entries and pictures in two passes. The first sends each
 * field's name and first value through the shared field mapping, with a separate dictionary for
 * additional fields that is attached only when it is not empty. The second appends the pictures
 * TagLib has already decoded, in their order in the tag.
 */
#include "Metadata/TagMappings/AddXiphCommentToDictionary.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/TagMappings/TagFieldTable.h"
#include "Metadata/TagMappings/TagMappingSupport.h"

#include <taglib/flacpicture.h>

namespace Trellum::Audio {

using TagMapping::FieldKind;

bool AddXiphCommentToDictionary(CFMutableDictionaryRef dictionary,
                                std::vector<std::shared_ptr<AttachedPicture>>& pictures,
                                const TagLib::Ogg::XiphComment* tag) {
    if (!dictionary || !tag) return false;

    CFMutableDictionaryRef additional = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto& [name, values] : tag->fieldListMap()) {
        if (values.isEmpty()) continue;
        CFStringRef key = TagMapping::CreateString(name);
        // A field name may be repeated in the comment; the first value is used and the others are
        // not read.
        CFStringRef value = TagMapping::CreateString(values.front());
        if (key && value) TagMapping::AddTagField(dictionary, additional, key, value);
        // Creating either string can fail, so each is checked on its own before its release.
        if (key) CFRelease(key);
        if (value) CFRelease(value);
    }
    if (CFDictionaryGetCount(additional) > 0)
        CFDictionarySetValue(dictionary, Metadata::kAdditionalMetadataKey, additional);
    // Drops the reference from the create call; a dictionary stored just above lives on through
    // its new owner.
    CFRelease(additional);

    // TagLib decodes METADATA_BLOCK_PICTURE (and legacy COVERART) values into its own picture
    // list and keeps them out of the field map.
    for (const auto* block : const_cast<TagLib::Ogg::XiphComment*>(tag)->pictureList()) {
        // Held in a local so that the pointer passed to FromBytes stays valid during the call.
        const TagLib::ByteVector bytes = block->data();
        CFStringRef description = TagMapping::CreateString(block->description());
        // The block's type number is carried over by a plain cast, so the enumeration must match
        // the numbering of FLAC pictures.
        pictures.push_back(AttachedPicture::FromBytes(bytes.data(), bytes.size(),
                                                      static_cast<AttachedPicture::Type>(block->type()), description));
        if (description) CFRelease(description);
    }
    return true;
}

}  // namespace Trellum::Audio
