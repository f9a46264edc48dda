/*
 * Walks the items of an APE tag once and sorts them by type. Text items pass through the shared
 * field mapping, which receives both the main dictionary and a second one for additional fields;
 * binary items are kept just when they are front or back covers, and go to the picture list. The
 * additional dictionary is attached at the end, if anything landed in it.
 */
#include "Metadata/TagMappings/AddAPETagToDictionary.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/TagMappings/TagFieldTable.h"
#include "Metadata/TagMappings/TagMappingSupport.h"

#include <strings.h>

namespace Trellum::Audio {

using TagMapping::FieldKind;

namespace {

void AddTextItem(CFMutableDictionaryRef dictionary, CFMutableDictionaryRef additional, const TagLib::APE::Item& item) {
    if (item.values().isEmpty()) return;
    // Item::key() keeps the spelling of the file; the map's keys are upper-cased by TagLib.
    CFStringRef key = TagMapping::CreateString(item.key());
    // An item may hold several values; the first one alone is taken.
    CFStringRef value = TagMapping::CreateString(item.values().front());
    if (key && value) TagMapping::AddTagField(dictionary, additional, key, value);
    // Both strings are owned here and either may be null, and CFRelease must not be given null.
    if (key) CFRelease(key);
    if (value) CFRelease(value);
}

// "Cover Art (Front)" / "Cover Art (Back)": UTF-8 description, a zero byte, the image.
void AddCoverItem(std::vector<std::shared_ptr<AttachedPicture>>& pictures, const TagLib::APE::Item& item) {
    const std::string key = item.key().to8Bit(true);
    // The case of the key is ignored, because item keys keep the spelling of the file.
    const bool front = strcasecmp(key.c_str(), "Cover Art (Front)") == 0;
    if (!front && strcasecmp(key.c_str(), "Cover Art (Back)") != 0) return;
    const TagLib::ByteVector payload = item.binaryData();
    const int zero = payload.find('\0');
    if (payload.size() < 4 || zero < 0) return;
    // The zero byte splits the payload: for "a.jpg", a zero and 900 image bytes, at is 5, the
    // description is 5 bytes long and the image starts at offset 6 with 906 - 5 - 1 = 900 bytes.
    const auto at = static_cast<unsigned>(zero);
    // Null when the bytes are not valid UTF-8; the picture is then added with a null description.
    CFStringRef description =
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(payload.data()),
                                static_cast<CFIndex>(at), kCFStringEncodingUTF8, false);
    pictures.push_back(AttachedPicture::FromBytes(payload.data() + at + 1, payload.size() - at - 1,
                                                  front ? AttachedPicture::FrontCover : AttachedPicture::BackCover,
                                                  description));
    if (description) CFRelease(description);
}

}  // namespace

bool AddAPETagToDictionary(CFMutableDictionaryRef dictionary, std::vector<std::shared_ptr<AttachedPicture>>& pictures,
                           const TagLib::APE::Tag* tag) {
    if (!dictionary || !tag) return false;
    // A tag with no items counts as success; false is kept for a null argument.
    if (tag->isEmpty()) return true;

    CFMutableDictionaryRef additional = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto& [upperKey, item] : tag->itemListMap()) {
        if (item.isEmpty()) continue;
        if (item.type() == TagLib::APE::Item::Text)
            AddTextItem(dictionary, additional, item);
        else if (item.type() == TagLib::APE::Item::Binary)
            AddCoverItem(pictures, item);
    }
    // An empty dictionary is not stored, so an entry set earlier under this key stays in place.
    if (CFDictionaryGetCount(additional) > 0)
        CFDictionarySetValue(dictionary, Metadata::kAdditionalMetadataKey, additional);
    CFRelease(additional);
    return true;
}

}  // namespace Trellum::Audio
