/*
 * Reads an ID3v2 tag by walking the shared frame table, one row a key, and lets each row's kind
 * decide how its frame becomes a dictionary value. The walk also reports whether a textual replay
 * gain was stored; if none was, the relative volume frames are consulted instead, so the table
 * must be finished first. Attached pictures are gathered last, into the list and not the
 * dictionary. Rows whose frame is missing or unreadable are passed over, and the function still
 * returns true.
 */
#include "Metadata/TagMappings/AddID3v2TagToDictionary.h"
#include "Metadata/TagMappings/ID3v2FrameTable.h"
#include "Metadata/TagMappings/TagFieldTable.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagMappings/TagMappingSupport.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/popularimeterframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>

#include <string>

namespace Trellum::Audio {

namespace {

// The frames of one identifier, without adding an empty entry to the tag's map.
const TagLib::ID3v2::FrameList* Frames(const TagLib::ID3v2::Tag* tag, const char* id) {
    const auto& map = tag->frameListMap();
    const auto it = map.find(id);
    // A non-null result has at least one frame, so callers may use front() unchecked. The pointer
    // refers to the tag's own map and lasts only while the tag is left unchanged.
    return (it == map.end() || it->second.isEmpty()) ? nullptr : &it->second;
}

// "7", "7/12", "/12": number and total stored each on its own when it reads as a whole integer.
void AddNumberAndTotal(CFMutableDictionaryRef dictionary, const TagLib::String& text, CFStringRef numberKey,
                       CFStringRef totalKey) {
    // For "7/12" the slash is at 1, giving "7" from the first half and "12" from position 2 on.
    // For "/12" it is at 0, so the number half is empty. Without a slash find gives -1 and the
    // whole text is the number.
    const int slash = text.find("/");
    if (slash >= 0) {
        if (auto number = TagMapping::WholeInteger(text.substr(0, static_cast<unsigned>(slash))))
            Trellum::AddIntToDictionary(dictionary, numberKey, *number);
        if (auto total = TagMapping::WholeInteger(text.substr(static_cast<unsigned>(slash) + 1)))
            Trellum::AddIntToDictionary(dictionary, totalKey, *total);
    } else if (!text.isEmpty()) {
        if (auto number = TagMapping::WholeInteger(text)) Trellum::AddIntToDictionary(dictionary, numberKey, *number);
    }
}

// The value of the first user-text frame with the description, upper-case form first.
const TagLib::ID3v2::UserTextIdentificationFrame* FindReplayGain(const TagLib::ID3v2::Tag* tag, const char* upper,
                                                                 const char* lower) {
    auto* mutableTag = const_cast<TagLib::ID3v2::Tag*>(tag);  // the lookup does not change the tag
    if (auto* frame = TagLib::ID3v2::UserTextIdentificationFrame::find(mutableTag, upper)) return frame;
    return TagLib::ID3v2::UserTextIdentificationFrame::find(mutableTag, lower);
}

// Parses the number at the start and ignores what follows, so "-6.50 dB" gives -6.5. A text with
// no leading number, or a string that cannot be created, gives 0.0.
double LeadingDouble(const TagLib::String& text) {
    CFStringRef string = TagMapping::CreateString(text);
    if (!string) return 0.0;
    const double value = CFStringGetDoubleValue(string);
    CFRelease(string);
    return value;
}

// One row of the table into the dictionary; true when it stored a replay gain (not a peak).
bool AddFrame(CFMutableDictionaryRef dictionary, const TagLib::ID3v2::Tag* tag, const TagMapping::ID3v2Frame& row) {
    using TagMapping::FrameKind;
    if (row.kind == FrameKind::TagText) {
        // The row holds a pointer to a member of TagLib::Tag; the call is virtual, so it reaches
        // the ID3v2 accessor.
        TagMapping::AddTextIfPresent(dictionary, row.key, (tag->*row.get)());
        return false;
    }
    if (row.kind == FrameKind::UserText) {
        auto* mutableTag = const_cast<TagLib::ID3v2::Tag*>(tag);  // the lookup does not change the tag
        if (auto* frame = TagLib::ID3v2::UserTextIdentificationFrame::find(mutableTag, row.id))
            Trellum::Audio::AddStringToCFDictionary(dictionary, row.key, frame->fieldList().back());
        return false;
    }
    if (row.kind == FrameKind::ReplayGain) {
        const std::string lower = TagMapping::LowerCaseID(row);
        auto* frame = FindReplayGain(tag, row.id, lower.c_str());
        // The order of the tests matters: the value is stored by the second one, for gains and
        // peaks alike, and the third then stops peaks, whose rows have no relativeVolume. A file
        // with peaks but no gain therefore still gets the relative volume fallback.
        if (!frame || !TagMapping::AddReplayGain(dictionary, row.key, LeadingDouble(frame->fieldList().back())) ||
            !row.relativeVolume)
            return false;
        Trellum::AddDoubleToDictionary(dictionary, Metadata::kReferenceLoudnessKey, 89.0);
        return true;
    }
    // The full text is stored under the same key further down: for "2009-05-01" the year "2009"
    // goes in first and the whole date then replaces it.
    if (row.kind == FrameKind::Date && tag->year())
        Trellum::AddIntToDictionaryAsString(dictionary, row.key, static_cast<int>(tag->year()));

    const TagLib::ID3v2::FrameList* frames = Frames(tag, row.id);
    if (!frames) return false;
    // Where the tag holds several frames of this identifier, the first one decides.
    const TagLib::String text = frames->front()->toString();
    switch (row.kind) {
    case FrameKind::Date:
    case FrameKind::Text:
    case FrameKind::Lyrics: Trellum::Audio::AddStringToCFDictionary(dictionary, row.key, text); break;
    case FrameKind::Integer:
        if (auto number = TagMapping::WholeInteger(text)) Trellum::AddIntToDictionary(dictionary, row.key, *number);
        break;
    case FrameKind::NumberAndTotal: AddNumberAndTotal(dictionary, text, row.key, row.totalKey); break;
    case FrameKind::Compilation: {
        CFStringRef string = TagMapping::CreateString(text);
        // Any non-zero leading integer means true: "1" gives true, while "0" and a text without a
        // number give false. Once the frame exists a value is stored either way, so false differs
        // from a missing key.
        const bool compilation = string && CFStringGetIntValue(string) != 0;
        if (string) CFRelease(string);
        CFDictionarySetValue(dictionary, row.key, compilation ? kCFBooleanTrue : kCFBooleanFalse);
        break;
    }
    case FrameKind::Rating:
        // The rating goes in as the frame's own number, without scaling. The cast guards against a
        // frame that TagLib holds as another class.
        if (auto* popm = dynamic_cast<const TagLib::ID3v2::PopularimeterFrame*>(frames->front()))
            Trellum::AddIntToDictionary(dictionary, row.key, popm->rating());
        break;
    // The kinds handled above the switch have returned by now.
    default: break;
    }
    return false;
}

}  // namespace

bool AddID3v2TagToDictionary(CFMutableDictionaryRef dictionary, std::vector<std::shared_ptr<AttachedPicture>>& pictures,
                             const TagLib::ID3v2::Tag* tag) {
    if (!dictionary || !tag) return false;

    bool foundGain = false;
    // There is no early exit on a gain, since the remaining rows still have to be read.
    for (const auto& row : TagMapping::ID3v2Frames())
        if (AddFrame(dictionary, tag, row)) foundGain = true;

    // Textual replay gain takes precedence; relative volume frames fill the same gain keys and
    // would overwrite it if they were read regardless.
    if (!foundGain) {
        if (auto* frames = Frames(tag, "RVA2")) {
            for (auto* f : *frames) {
                auto* rva = dynamic_cast<const TagLib::ID3v2::RelativeVolumeFrame*>(f);
                if (!rva) continue;
                const auto channels = rva->channels();
                if (channels.isEmpty()) continue;
                // The master volume is preferred; a frame without it is represented by the first
                // channel it lists.
                const auto channel = channels.contains(TagLib::ID3v2::RelativeVolumeFrame::MasterVolume)
                                         ? TagLib::ID3v2::RelativeVolumeFrame::MasterVolume
                                         : channels.front();
                const float adjustment = rva->volumeAdjustment(channel);
                if (static_cast<int>(adjustment) != 0)
                    Trellum::AddFloatToDictionary(
                        dictionary,
                        rva->identification() == "track" ? Metadata::kTrackGainKey : Metadata::kAlbumGainKey,
                        adjustment);
            }
        }
    }

    if (auto* frames = Frames(tag, "APIC")) {
        for (auto* f : *frames) {
            auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(f);
            if (!apic) continue;
            // The local keeps the image bytes alive while FromBytes reads through the raw pointer.
            const TagLib::ByteVector bytes = apic->picture();
            CFStringRef description = TagMapping::CreateString(apic->description());
            // The frame's type number is cast unchanged, so the picture enumeration has to keep
            // the ID3v2 numbering.
            pictures.push_back(AttachedPicture::FromBytes(
                bytes.data(), bytes.size(), static_cast<AttachedPicture::Type>(apic->type()), description));
            if (description) CFRelease(description);
        }
    }
    return true;
}

}  // namespace Trellum::Audio
