#pragma once
// Writes the metadata's shared fields into a tag whose items are plain key/text pairs (Vorbis
// comments and APE tags), through two operations of the tag: remove every value of a key, and
// add one text value. Pictures stay with each writer: the two tag types store them differently.

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagMappings/TagFieldTable.h"
#include "Metadata/TagMappings/TagMappingSupport.h"
#include "Utils/Logger.h"

#include <taglib/tstringlist.h>

#include <vector>

namespace Trellum::Audio::TagMapping {

/// `remove(const TagLib::String &key)` takes every value of a key off the tag; `add(key, const
/// TagLib::String &value)` adds one. Fields that neither the table nor the additional metadata
/// names are left as they are: an object that never read the file (or a copy made by group)
/// knows nothing of them.
template <typename Remove, typename Add>
void WriteTagFields(const Metadata& metadata, Remove remove, Add add) {
    const auto set = [&](const TagLib::String& key, CFStringRef value) {
        remove(key);
        if (value) add(key, Trellum::Audio::StringFromCFString(value));
    };

    for (const auto& field : TagFields()) {
        switch (field.kind) {
        case FieldKind::Text: set(field.name, metadata.GetStringValue(field.key)); break;
        case FieldKind::Integer: {
            remove(field.name);
            if (CFNumberRef value = metadata.GetNumberValue(field.key)) {
                const TagLib::String text = NumberText(value);
                if (!text.isEmpty()) add(field.name, text);
            }
            break;
        }
        case FieldKind::Compilation: {
            CFBooleanRef compilation = metadata.GetCompilation();
            set(field.name, compilation ? (CFBooleanGetValue(compilation) ? CFSTR("1") : CFSTR("0")) : nullptr);
            break;
        }
        case FieldKind::ReplayGain: break;  // written after the additional metadata
        }
    }

    if (CFDictionaryRef additional = metadata.GetAdditionalMetadata()) {
        const CFIndex count = CFDictionaryGetCount(additional);
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(additional, keys.data(), values.data());
        for (CFIndex i = 0; i < count; ++i) {
            if (CFGetTypeID(keys[i]) != CFStringGetTypeID() || CFGetTypeID(values[i]) != CFStringGetTypeID()) continue;
            if (const auto key = AsciiKey(static_cast<CFStringRef>(keys[i])))
                set(TagLib::String(*key), static_cast<CFStringRef>(values[i]));
        }
    }

    for (const auto& field : TagFields()) {
        if (field.kind != FieldKind::ReplayGain) continue;
        remove(field.name);
        CFNumberRef value = metadata.GetNumberValue(field.key);
        if (!value) continue;
        double d = 0;
        if (!CFNumberGetValue(value, kCFNumberDoubleType, &d) && Logger::currentLogLevel >= Logger::info)
            Logger::Log(Logger::info, "org.velmor.Vantrel", "CFNumberGetValue returned an approximation",
                        __PRETTY_FUNCTION__, __FILE__, __LINE__);
        add(field.name, FormatDouble(value, field.format));
    }
}

}  // namespace Trellum::Audio::TagMapping
