/*
 * Ties the field names of Vorbis comments and APE items to metadata keys, and turns their text
 * into typed values. Reading goes through AddTagField, which looks the name up without regard to
 * case and stores the value by the row's kind, or puts it in the additional dictionary when no row
 * matches. Writers walk the same table through TagFields, so a row added there takes effect in
 * both directions.
 */
#include "Metadata/TagMappings/TagFieldTable.h"

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/CFDictionaryUtilities.h"

#include <strings.h>

#include <cmath>
#include <string>
#include <vector>

namespace Trellum::Audio::TagMapping {

// The span refers to a static vector that is not changed after it is built, so the span and
// pointers to its rows stay valid while the program runs. Only replay-gain rows carry a format:
// -7.5 under "%+2.2f dB" becomes "-7.50 dB".
std::span<const TagField> TagFields() {
    // Built on first use: the keys are constants of another unit.
    static const std::vector<TagField> fields = {
        {"ALBUM", Metadata::kAlbumTitleKey, FieldKind::Text, nullptr},
        {"ARTIST", Metadata::kArtistKey, FieldKind::Text, nullptr},
        {"ALBUMARTIST", Metadata::kAlbumArtistKey, FieldKind::Text, nullptr},
        {"COMPOSER", Metadata::kComposerKey, FieldKind::Text, nullptr},
        {"GENRE", Metadata::kGenreKey, FieldKind::Text, nullptr},
        {"DATE", Metadata::kReleaseDateKey, FieldKind::Text, nullptr},
        {"DESCRIPTION", Metadata::kCommentKey, FieldKind::Text, nullptr},
        {"TITLE", Metadata::kTitleKey, FieldKind::Text, nullptr},
        {"TRACKNUMBER", Metadata::kTrackNumberKey, FieldKind::Integer, nullptr},
        {"TRACKTOTAL", Metadata::kTrackTotalKey, FieldKind::Integer, nullptr},
        {"COMPILATION", Metadata::kCompilationKey, FieldKind::Compilation, nullptr},
        {"DISCNUMBER", Metadata::kDiscNumberKey, FieldKind::Integer, nullptr},
        {"DISCTOTAL", Metadata::kDiscTotalKey, FieldKind::Integer, nullptr},
        {"LYRICS", Metadata::kLyricsKey, FieldKind::Text, nullptr},
        {"BPM", Metadata::kBPMKey, FieldKind::Integer, nullptr},
        {"RATING", Metadata::kRatingKey, FieldKind::Integer, nullptr},
        {"ISRC", Metadata::kISRCKey, FieldKind::Text, nullptr},
        {"MCN", Metadata::kMCNKey, FieldKind::Text, nullptr},
        {"MUSICBRAINZ_ALBUMID", Metadata::kMusicBrainzReleaseIDKey, FieldKind::Text, nullptr},
        {"MUSICBRAINZ_TRACKID", Metadata::kMusicBrainzRecordingIDKey, FieldKind::Text, nullptr},
        {"TITLESORT", Metadata::kTitleSortOrderKey, FieldKind::Text, nullptr},
        {"ALBUMTITLESORT", Metadata::kAlbumTitleSortOrderKey, FieldKind::Text, nullptr},
        {"ARTISTSORT", Metadata::kArtistSortOrderKey, FieldKind::Text, nullptr},
        {"ALBUMARTISTSORT", Metadata::kAlbumArtistSortOrderKey, FieldKind::Text, nullptr},
        {"COMPOSERSORT", Metadata::kComposerSortOrderKey, FieldKind::Text, nullptr},
        {"GROUPING", Metadata::kGroupingKey, FieldKind::Text, nullptr},
        {"REPLAYGAIN_REFERENCE_LOUDNESS", Metadata::kReferenceLoudnessKey, FieldKind::ReplayGain, "%2.1f dB"},
        {"REPLAYGAIN_TRACK_GAIN", Metadata::kTrackGainKey, FieldKind::ReplayGain, "%+2.2f dB"},
        {"REPLAYGAIN_TRACK_PEAK", Metadata::kTrackPeakKey, FieldKind::ReplayGain, "%1.8f"},
        {"REPLAYGAIN_ALBUM_GAIN", Metadata::kAlbumGainKey, FieldKind::ReplayGain, "%+2.2f dB"},
        {"REPLAYGAIN_ALBUM_PEAK", Metadata::kAlbumPeakKey, FieldKind::ReplayGain, "%1.8f"},
    };
    return fields;
}

// A linear scan that returns a pointer into the static table, so the caller must not free it.
const TagField* FindTagField(CFStringRef name) {
    if (!name) return nullptr;
    // The table's names are ASCII, so an ASCII case-insensitive comparison decides.
    const std::string text = kw::cf::ToUTF8(name);
    for (const auto& field : TagFields())
        if (strcasecmp(text.c_str(), field.name) == 0) return &field;
    return nullptr;
}

// "1" gives true, while "0", a null text and words such as "yes" give false, because they have no
// leading non-zero integer. The results are Core Foundation constants and need no release.
CFBooleanRef CompilationValue(CFStringRef text) {
    return text && CFStringGetIntValue(text) != 0 ? kCFBooleanTrue : kCFBooleanFalse;
}

void AddTagField(CFMutableDictionaryRef dictionary, CFMutableDictionaryRef additional, CFStringRef name,
                 CFStringRef value) {
    const TagField* field = FindTagField(name);
    if (!field) {
        CFDictionarySetValue(additional, name, value);
        return;
    }
    switch (field->kind) {
    // CFDictionarySetValue overwrites, so when a text field is repeated its last value stays.
    case FieldKind::Text: CFDictionarySetValue(dictionary, field->key, value); break;
    // Only the leading integer is read: a TRACKNUMBER of "7/12" gives 7 and the 12 is not used,
    // while text without a leading number reads as 0.
    case FieldKind::Integer: Trellum::AddIntToDictionary(dictionary, field->key, CFStringGetIntValue(value)); break;
    case FieldKind::Compilation: CFDictionarySetValue(dictionary, field->key, CompilationValue(value)); break;
    // Reading stops at the end of the number, so "-7.50 dB" gives -7.5 and the unit the writer
    // adds does no harm.
    case FieldKind::ReplayGain: AddReplayGain(dictionary, field->key, CFStringGetDoubleValue(value)); break;
    }
}

bool AddReplayGain(CFMutableDictionaryRef dictionary, CFStringRef key, double value) {
    // A refused value leaves whatever the dictionary already held under the key.
    if (!std::isfinite(value)) return false;
    Trellum::AddDoubleToDictionary(dictionary, key, value);
    return true;
}

}  // namespace Trellum::Audio::TagMapping
