#include "Metadata/TagMappings/AddID3v2TagToDictionary.h"
#include "Metadata/TagMappings/TagFieldTable.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagMappings/AddTagToDictionary.h"
#include "Metadata/TagMappings/TagMappingSupport.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/popularimeterframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>

namespace Trellum::Audio {

namespace {

// The frames of one identifier, without adding an empty entry to the tag's map.
const TagLib::ID3v2::FrameList* Frames(const TagLib::ID3v2::Tag* tag, const char* id) {
    const auto& map = tag->frameListMap();
    const auto it = map.find(id);
    return (it == map.end() || it->second.isEmpty()) ? nullptr : &it->second;
}

// "7", "7/12", "/12": number and total stored each on its own when it reads as a whole integer.
void AddNumberAndTotal(CFMutableDictionaryRef dictionary, const TagLib::String& text, CFStringRef numberKey,
                       CFStringRef totalKey) {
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

double LeadingDouble(const TagLib::String& text) {
    CFStringRef string = TagMapping::CreateString(text);
    if (!string) return 0.0;
    const double value = CFStringGetDoubleValue(string);
    CFRelease(string);
    return value;
}

}  // namespace

bool AddID3v2TagToDictionary(CFMutableDictionaryRef dictionary, std::vector<std::shared_ptr<AttachedPicture>>& pictures,
                             const TagLib::ID3v2::Tag* tag) {
    if (!dictionary || !tag) return false;

    // The generic reader takes the track from TRCK with TagLib's lenient integer reading (" 7",
    // "+7"); TRCK is read below with the strict one, so the generic track number is not kept.
    CFTypeRef earlierTrack = CFDictionaryGetValue(dictionary, Metadata::kTrackNumberKey);
    if (earlierTrack) CFRetain(earlierTrack);
    AddTagToDictionary(dictionary, tag);
    if (earlierTrack) {
        CFDictionarySetValue(dictionary, Metadata::kTrackNumberKey, earlierTrack);
        CFRelease(earlierTrack);
    } else {
        CFDictionaryRemoveValue(dictionary, Metadata::kTrackNumberKey);
    }

    const struct {
        const char* id;
        CFStringRef key;
    } texts[] = {
        {"TDRC", Metadata::kReleaseDateKey},
        {"TCOM", Metadata::kComposerKey},
        {"TPE2", Metadata::kAlbumArtistKey},
    };
    for (const auto& t : texts)
        if (auto* frames = Frames(tag, t.id))
            Trellum::Audio::AddStringToCFDictionary(dictionary, t.key, frames->front()->toString());

    if (auto* frames = Frames(tag, "TBPM"))
        if (auto bpm = TagMapping::WholeInteger(frames->front()->toString()))
            Trellum::AddIntToDictionary(dictionary, Metadata::kBPMKey, *bpm);

    if (auto* frames = Frames(tag, "POPM"))
        if (auto* popm = dynamic_cast<const TagLib::ID3v2::PopularimeterFrame*>(frames->front()))
            Trellum::AddIntToDictionary(dictionary, Metadata::kRatingKey, popm->rating());

    if (auto* frames = Frames(tag, "TRCK"))
        AddNumberAndTotal(dictionary, frames->front()->toString(), Metadata::kTrackNumberKey, Metadata::kTrackTotalKey);
    if (auto* frames = Frames(tag, "TPOS"))
        AddNumberAndTotal(dictionary, frames->front()->toString(), Metadata::kDiscNumberKey, Metadata::kDiscTotalKey);

    if (auto* frames = Frames(tag, "USLT"))
        Trellum::Audio::AddStringToCFDictionary(dictionary, Metadata::kLyricsKey, frames->front()->toString());

    if (auto* frames = Frames(tag, "TCMP")) {
        CFStringRef text = TagMapping::CreateString(frames->front()->toString());
        const bool compilation = text && CFStringGetIntValue(text) != 0;
        if (text) CFRelease(text);
        CFDictionarySetValue(dictionary, Metadata::kCompilationKey, compilation ? kCFBooleanTrue : kCFBooleanFalse);
    }

    if (auto* frames = Frames(tag, "TSRC"))
        Trellum::Audio::AddStringToCFDictionary(dictionary, Metadata::kISRCKey, frames->front()->toString());

    auto* mutableTag = const_cast<TagLib::ID3v2::Tag*>(tag);  // the lookup does not change the tag
    const struct {
        const char* description;
        CFStringRef key;
    } musicBrainz[] = {
        {"MusicBrainz Album Id", Metadata::kMusicBrainzReleaseIDKey},
        {"MusicBrainz Track Id", Metadata::kMusicBrainzRecordingIDKey},
    };
    for (const auto& m : musicBrainz)
        if (auto* frame = TagLib::ID3v2::UserTextIdentificationFrame::find(mutableTag, m.description))
            Trellum::Audio::AddStringToCFDictionary(dictionary, m.key, frame->fieldList().back());

    const struct {
        const char* id;
        CFStringRef key;
    } sortOrders[] = {
        {"TSOT", Metadata::kTitleSortOrderKey},    {"TSOA", Metadata::kAlbumTitleSortOrderKey},
        {"TSOP", Metadata::kArtistSortOrderKey},   {"TSO2", Metadata::kAlbumArtistSortOrderKey},
        {"TSOC", Metadata::kComposerSortOrderKey}, {"TIT1", Metadata::kGroupingKey},
    };
    for (const auto& s : sortOrders)
        if (auto* frames = Frames(tag, s.id))
            Trellum::Audio::AddStringToCFDictionary(dictionary, s.key, frames->front()->toString());

    const struct {
        const char *upper, *lower;
        CFStringRef key;
        bool gain;
    } replayGain[] = {
        {"REPLAYGAIN_TRACK_GAIN", "replaygain_track_gain", Metadata::kTrackGainKey, true},
        {"REPLAYGAIN_TRACK_PEAK", "replaygain_track_peak", Metadata::kTrackPeakKey, false},
        {"REPLAYGAIN_ALBUM_GAIN", "replaygain_album_gain", Metadata::kAlbumGainKey, true},
        {"REPLAYGAIN_ALBUM_PEAK", "replaygain_album_peak", Metadata::kAlbumPeakKey, false},
    };
    bool foundGain = false;
    for (const auto& r : replayGain) {
        if (auto* frame = FindReplayGain(tag, r.upper, r.lower)) {
            if (TagMapping::AddReplayGain(dictionary, r.key, LeadingDouble(frame->fieldList().back())) && r.gain) {
                Trellum::AddDoubleToDictionary(dictionary, Metadata::kReferenceLoudnessKey, 89.0);
                foundGain = true;
            }
        }
    }

    if (!foundGain) {
        if (auto* frames = Frames(tag, "RVA2")) {
            for (auto* f : *frames) {
                auto* rva = dynamic_cast<const TagLib::ID3v2::RelativeVolumeFrame*>(f);
                if (!rva) continue;
                const auto channels = rva->channels();
                if (channels.isEmpty()) continue;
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
            const TagLib::ByteVector bytes = apic->picture();
            CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                          static_cast<CFIndex>(bytes.size()));
            CFStringRef description = TagMapping::CreateString(apic->description());
            pictures.push_back(
                std::make_shared<AttachedPicture>(data, static_cast<AttachedPicture::Type>(apic->type()), description));
            if (description) CFRelease(description);
            if (data) CFRelease(data);
        }
    }
    return true;
}

}  // namespace Trellum::Audio
