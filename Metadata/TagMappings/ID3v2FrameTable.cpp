/*
 * Builds the table that links ID3v2 frames to metadata keys and hands it out as a read-only view.
 * Two small helpers fill in the rows that need more than an identifier, a key and a kind: those
 * going through tag accessors and those for replay gain. The other rows leave the remaining
 * members at their null defaults.
 */
#include "Metadata/TagMappings/ID3v2FrameTable.h"

#include "Metadata/Core/AudioMetadata.h"

#include <cctype>
#include <vector>

namespace Trellum::Audio::TagMapping {

std::span<const ID3v2Frame> ID3v2Frames() {
    using Metadata = Trellum::Audio::Metadata;
    using TagLib::Tag;
    // Rows are initialized by position, so the null for totalKey is needed to put the getter and
    // setter in their own members. Adding or moving a member of ID3v2Frame means changing both
    // helpers.
    const auto tagText = [](const char* id, CFStringRef key, TagLib::String (Tag::*get)() const,
                            void (Tag::*set)(const TagLib::String&)) {
        return ID3v2Frame{id, key, FrameKind::TagText, nullptr, get, set};
    };
    // The three nulls skip totalKey, get and set. The gain format always prints a sign and two
    // decimals: 3.2 becomes "+3.20 dB" and -6.5 becomes "-6.50 dB". Peak rows pass null for
    // relativeVolume, which is how the reader tells them from gains.
    const auto replayGain = [](const char* id, CFStringRef key, const char* format, const char* relativeVolume) {
        return ID3v2Frame{id, key, FrameKind::ReplayGain, nullptr, nullptr, nullptr, format, relativeVolume};
    };
    // Built on first use: the keys are constants of another unit.
    static const std::vector<ID3v2Frame> frames = {
        tagText("TALB", Metadata::kAlbumTitleKey, &Tag::album, &Tag::setAlbum),
        tagText("TPE1", Metadata::kArtistKey, &Tag::artist, &Tag::setArtist),
        {"TCOM", Metadata::kComposerKey, FrameKind::Text},
        tagText("TCON", Metadata::kGenreKey, &Tag::genre, &Tag::setGenre),
        {"TDRC", Metadata::kReleaseDateKey, FrameKind::Date},
        tagText("COMM", Metadata::kCommentKey, &Tag::comment, &Tag::setComment),
        {"TPE2", Metadata::kAlbumArtistKey, FrameKind::Text},
        tagText("TIT2", Metadata::kTitleKey, &Tag::title, &Tag::setTitle),
        {"TBPM", Metadata::kBPMKey, FrameKind::Integer},
        {"POPM", Metadata::kRatingKey, FrameKind::Rating},
        {"TRCK", Metadata::kTrackNumberKey, FrameKind::NumberAndTotal, Metadata::kTrackTotalKey},
        {"TCMP", Metadata::kCompilationKey, FrameKind::Compilation},
        {"TPOS", Metadata::kDiscNumberKey, FrameKind::NumberAndTotal, Metadata::kDiscTotalKey},
        {"USLT", Metadata::kLyricsKey, FrameKind::Lyrics},
        {"TSRC", Metadata::kISRCKey, FrameKind::Text},
        {"MusicBrainz Album Id", Metadata::kMusicBrainzReleaseIDKey, FrameKind::UserText},
        {"MusicBrainz Track Id", Metadata::kMusicBrainzRecordingIDKey, FrameKind::UserText},
        {"TSOT", Metadata::kTitleSortOrderKey, FrameKind::Text},
        {"TSOA", Metadata::kAlbumTitleSortOrderKey, FrameKind::Text},
        {"TSOP", Metadata::kArtistSortOrderKey, FrameKind::Text},
        {"TSO2", Metadata::kAlbumArtistSortOrderKey, FrameKind::Text},
        {"TSOC", Metadata::kComposerSortOrderKey, FrameKind::Text},
        {"TIT1", Metadata::kGroupingKey, FrameKind::Text},
        replayGain("REPLAYGAIN_TRACK_GAIN", Metadata::kTrackGainKey, "%+2.2f dB", "track"),
        replayGain("REPLAYGAIN_TRACK_PEAK", Metadata::kTrackPeakKey, "%1.8f dB", nullptr),
        replayGain("REPLAYGAIN_ALBUM_GAIN", Metadata::kAlbumGainKey, "%+2.2f dB", "album"),
        replayGain("REPLAYGAIN_ALBUM_PEAK", Metadata::kAlbumPeakKey, "%1.8f dB", nullptr),
    };
    // The span points into the static vector, which is not changed after it is built, so callers
    // may keep it for as long as the program runs normally.
    return frames;
}

std::string LowerCaseID(const ID3v2Frame& row) {
    std::string lower = row.id;
    // The cast to unsigned char is required because tolower is undefined for negative values other
    // than EOF. Underscores pass through unchanged: "REPLAYGAIN_TRACK_GAIN" becomes
    // "replaygain_track_gain".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace Trellum::Audio::TagMapping
