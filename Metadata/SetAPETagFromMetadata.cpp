/*
 * Brings an APE tag into line with a metadata object, changing only the tag in memory. The steps
 * depend on their order: the fields of the shared table go first, then text items that neither the
 * table nor the additional metadata names are dropped, then the additional entries are written,
 * and the ReplayGain numbers follow so that they have the last word over an additional entry of
 * the same name. Cover art comes at the end, and only on request.
 */
#include "Metadata/SetAPETagFromMetadata.h"

#include "Metadata/AttachedPicture.h"
#include "Metadata/AudioMetadata.h"
#include "Metadata/TagFieldTable.h"
#include "Metadata/TagLibStringUtilities.h"
#include "Metadata/TagMappingSupport.h"
#include "Utils/Logger.h"

#include <vector>

namespace Trellum::Audio {

namespace {

using TagMapping::FieldKind;

// Removing first makes a null value mean deletion, which is how a cleared field leaves the tag.
void SetAPETag(TagLib::APE::Tag *tag, const char *key, CFStringRef value) {
    tag->removeItem(key);
    if (value)
        tag->addValue(key, TagLib::StringFromCFString(value), true);
}

void SetAPETagNumber(TagLib::APE::Tag *tag, const char *key, CFNumberRef value) {
    tag->removeItem(key);
    if (value) {
        const TagLib::String text = TagMapping::NumberText(value);
        // A number that yields no text leaves the item removed.
        if (!text.isEmpty())
            tag->addValue(key, text, true);
    }
}

void SetAPETagDouble(TagLib::APE::Tag *tag, const char *key, CFNumberRef value, const char *format) {
    tag->removeItem(key);
    if (!value)
        return;
    // Converted only to learn whether a double holds the number exactly, which is logged; the text
    // below is formatted from the number itself.
    double d = 0;
    if (!CFNumberGetValue(value, kCFNumberDoubleType, &d) && Logger::currentLogLevel >= Logger::info)
        Logger::Log(Logger::info, "org.velmor.Vantrel", "CFNumberGetValue returned an approximation",
                    __PRETTY_FUNCTION__, __FILE__, __LINE__);
    tag->addValue(key, TagMapping::FormatDouble(value, format), true);
}

// Scans the keys because a dictionary lookup would tell "Mood" from "MOOD", while APE keys differ
// by more than case. A null dictionary has no keys, so the caller then counts each item it asks
// about as unnamed.
bool HasKeyIgnoringCase(CFDictionaryRef dictionary, CFStringRef wanted) {
    if (!dictionary || !wanted)
        return false;
    const CFIndex count = CFDictionaryGetCount(dictionary);
    std::vector<const void *> keys(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
    for (const void *key : keys)
        if (CFGetTypeID(key) == CFStringGetTypeID() &&
            CFStringCompare(static_cast<CFStringRef>(key), wanted, kCFCompareCaseInsensitive) == kCFCompareEqualTo)
            return true;
    return false;
}

} // namespace

bool SetAPETagFromMetadata(const Metadata &metadata, TagLib::APE::Tag *tag, bool setAlbumArt) {
    if (!tag)
        return false;

    // LYRICS is written like every other text item: on WavPack, Musepack and Monkey's Audio files
    // the APE tag is the only place a lyrics edit can go.
    for (const auto &field : TagMapping::TagFields()) {
        switch (field.kind) {
        case FieldKind::Text:
            SetAPETag(tag, field.name, metadata.GetStringValue(field.key));
            break;
        case FieldKind::Integer:
            SetAPETagNumber(tag, field.name, metadata.GetNumberValue(field.key));
            break;
        case FieldKind::Compilation: {
            // Three states: true writes "1", false writes "0", and an absent value removes the
            // item, so "not a compilation" and "unknown" stay distinct.
            CFBooleanRef compilation = metadata.GetCompilation();
            SetAPETag(tag, field.name,
                      compilation ? (CFBooleanGetValue(compilation) ? CFSTR("1") : CFSTR("0")) : nullptr);
            break;
        }
        case FieldKind::ReplayGain:
            break; // written after the additional metadata
        }
    }

    // Text items that only the additional metadata speaks for: one the caller took out of it
    // goes from the tag too, so that removing it is not undone by the next read.
    CFDictionaryRef additional = metadata.GetAdditionalMetadata();
    // Names are gathered first, since removing an item inside the loop would change the map being
    // walked.
    TagLib::StringList stale;
    for (const auto &[upperKey, item] : tag->itemListMap()) {
        // Binary items, such as cover art, and locators are not judged here and stay.
        if (item.type() != TagLib::APE::Item::Text)
            continue;
        CFStringRef key = TagMapping::CreateString(item.key());
        if (key && !TagMapping::FindTagField(key) && !HasKeyIgnoringCase(additional, key))
            stale.append(item.key());
        if (key)
            CFRelease(key);
    }
    for (const auto &key : stale)
        tag->removeItem(key);

    if (additional) {
        const CFIndex count = CFDictionaryGetCount(additional);
        std::vector<const void *> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(additional, keys.data(), values.data());
        for (CFIndex i = 0; i < count; ++i) {
            // An entry whose value is not a string is passed over. Its key still counted as
            // present above, so an existing item under that key stays as it was.
            if (CFGetTypeID(keys[i]) != CFStringGetTypeID() || CFGetTypeID(values[i]) != CFStringGetTypeID())
                continue;
            if (const auto key = TagMapping::AsciiKey(static_cast<CFStringRef>(keys[i])))
                SetAPETag(tag, key->c_str(), static_cast<CFStringRef>(values[i]));
        }
    }

    for (const auto &field : TagMapping::TagFields())
        if (field.kind == FieldKind::ReplayGain)
            SetAPETagDouble(tag, field.name, metadata.GetNumberValue(field.key), field.format);

    if (setAlbumArt) {
        // Both go before the loop, so metadata without pictures clears the covers; when album art
        // is not requested, they are left alone.
        tag->removeItem("Cover Art (Front)");
        tag->removeItem("Cover Art (Back)");
        for (const auto &picture : metadata.GetAttachedPictures()) {
            const int type = picture->GetType();
            CFDataRef data = picture->GetData();
            // Only the front (3) and back (4) cover have an item to go to here; pictures of other
            // types are passed over.
            if ((type != 3 && type != 4) || !data)
                continue;
            TagLib::ByteVector payload;
            if (CFStringRef description = picture->GetDescription())
                payload.append(TagLib::StringFromCFString(description).data(TagLib::String::UTF8));
            // The zero byte separates the description from the image and is needed even without a
            // description. Description "a" with image bytes FF D8 gives 61 00 FF D8.
            payload.append('\0');
            payload.append(TagLib::ByteVector(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                                              static_cast<unsigned>(CFDataGetLength(data))));
            // Setting an item replaces the one under that key, so of two front covers the later
            // one stays.
            tag->setData(type == 3 ? "Cover Art (Front)" : "Cover Art (Back)", payload);
        }
    }
    return true;
}

} // namespace Trellum::Audio
