#include "Metadata/SetXiphCommentFromMetadata.h"

#include "Metadata/AttachedPicture.h"
#include "Metadata/AudioMetadata.h"
#include "Metadata/PictureImageInfo.h"
#include "Metadata/TagFieldTable.h"
#include "Metadata/TagLibStringUtilities.h"
#include "Metadata/TagMappingSupport.h"
#include "Utils/Logger.h"

#include <taglib/flacpicture.h>

#include <vector>

namespace Trellum::Audio {

namespace {

using TagMapping::FieldKind;

// Every value of the field removed (TagLib 1.13 removes nothing for removeField(key, "")),
// then the new value, when there is one.
void SetXiphComment(TagLib::Ogg::XiphComment *tag, const char *key, CFStringRef value) {
    tag->removeFields(key);
    if (value)
        tag->addField(key, TagLib::StringFromCFString(value), true);
}

void SetXiphCommentNumber(TagLib::Ogg::XiphComment *tag, const char *key, CFNumberRef value) {
    tag->removeFields(key);
    if (value) {
        const TagLib::String text = TagMapping::NumberText(value);
        if (!text.isEmpty())
            tag->addField(key, text, true);
    }
}

void SetXiphCommentDouble(TagLib::Ogg::XiphComment *tag, const char *key, CFNumberRef value, const char *format) {
    tag->removeFields(key);
    if (!value)
        return;
    double d = 0;
    if (!CFNumberGetValue(value, kCFNumberDoubleType, &d) && Logger::currentLogLevel >= Logger::info)
        Logger::Log(Logger::info, "org.velmor.Vantrel", "CFNumberGetValue returned an approximation",
                    __PRETTY_FUNCTION__, __FILE__, __LINE__);
    tag->addField(key, TagMapping::FormatDouble(value, format), true);
}

bool HasKeyIgnoringCase(CFDictionaryRef dictionary, const TagLib::String &name) {
    if (!dictionary)
        return false;
    CFStringRef wanted = TagMapping::CreateString(name);
    bool found = false;
    const CFIndex count = CFDictionaryGetCount(dictionary);
    std::vector<const void *> keys(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
    for (const void *key : keys)
        if (wanted && CFGetTypeID(key) == CFStringGetTypeID() &&
            CFStringCompare(static_cast<CFStringRef>(key), wanted, kCFCompareCaseInsensitive) == kCFCompareEqualTo)
            found = true;
    if (wanted)
        CFRelease(wanted);
    return found;
}

} // namespace

bool SetXiphCommentFromMetadata(const Metadata &metadata, TagLib::Ogg::XiphComment *tag, bool setAlbumArt) {
    if (!tag)
        return false;

    for (const auto &field : TagMapping::TagFields()) {
        switch (field.kind) {
        case FieldKind::Text:
            SetXiphComment(tag, field.name, metadata.GetStringValue(field.key));
            break;
        case FieldKind::Integer:
            SetXiphCommentNumber(tag, field.name, metadata.GetNumberValue(field.key));
            break;
        case FieldKind::Compilation: {
            CFBooleanRef compilation = metadata.GetCompilation();
            SetXiphComment(tag, field.name,
                           compilation ? (CFBooleanGetValue(compilation) ? CFSTR("1") : CFSTR("0")) : nullptr);
            break;
        }
        case FieldKind::ReplayGain:
            break; // written after the additional metadata
        }
    }

    // Fields that only the additional metadata speaks for: one the caller took out of it goes
    // from the comment too, so that removing it is not undone by the next read.
    CFDictionaryRef additional = metadata.GetAdditionalMetadata();
    TagLib::StringList stale;
    for (const auto &[name, values] : tag->fieldListMap()) {
        CFStringRef key = TagMapping::CreateString(name);
        if (key && !TagMapping::FindTagField(key) && !HasKeyIgnoringCase(additional, name))
            stale.append(name);
        if (key)
            CFRelease(key);
    }
    for (const auto &name : stale)
        tag->removeFields(name);

    if (additional) {
        const CFIndex count = CFDictionaryGetCount(additional);
        std::vector<const void *> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(additional, keys.data(), values.data());
        for (CFIndex i = 0; i < count; ++i) {
            if (CFGetTypeID(keys[i]) != CFStringGetTypeID() || CFGetTypeID(values[i]) != CFStringGetTypeID())
                continue;
            if (const auto key = TagMapping::AsciiKey(static_cast<CFStringRef>(keys[i])))
                SetXiphComment(tag, key->c_str(), static_cast<CFStringRef>(values[i]));
        }
    }

    for (const auto &field : TagMapping::TagFields())
        if (field.kind == FieldKind::ReplayGain)
            SetXiphCommentDouble(tag, field.name, metadata.GetNumberValue(field.key), field.format);

    bool allPicturesWritten = true;
    if (setAlbumArt) {
        tag->removeAllPictures();
        for (const auto &picture : metadata.GetAttachedPictures()) {
            CFDataRef data = picture->GetData();
            const auto image = TagMapping::ProbePicture(data);
            if (!image) {
                // Skipped, and the pictures after it are still written.
                allPicturesWritten = false;
                continue;
            }
            auto *block = new TagLib::FLAC::Picture();
            block->setData(TagLib::ByteVector(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                                              static_cast<unsigned>(CFDataGetLength(data))));
            block->setType(static_cast<TagLib::FLAC::Picture::Type>(picture->GetType()));
            if (CFStringRef description = picture->GetDescription())
                block->setDescription(TagLib::StringFromCFString(description));
            if (!image->mimeType.isEmpty())
                block->setMimeType(image->mimeType);
            if (image->width)
                block->setWidth(*image->width);
            if (image->height)
                block->setHeight(*image->height);
            if (image->depth)
                block->setColorDepth(*image->depth);
            tag->addPicture(block); // TagLib renders it as a base64 METADATA_BLOCK_PICTURE value
        }
    }
    return allPicturesWritten;
}

} // namespace Trellum::Audio
