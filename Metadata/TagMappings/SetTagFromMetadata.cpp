/*
 * Copies the basic values of a metadata object into the fields that TagLib's common tag base class
 * offers, so one function can serve several tag formats.
 */
#include "Metadata/TagMappings/SetTagFromMetadata.h"

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/TagLibStringUtilities.h"

bool Trellum::Audio::SetTagFromMetadata(const Metadata& metadata, TagLib::Tag* tag) {
    if (!tag) return false;
    tag->setTitle(Trellum::Audio::StringFromCFString(metadata.GetTitle()));
    tag->setArtist(Trellum::Audio::StringFromCFString(metadata.GetArtist()));
    tag->setAlbum(Trellum::Audio::StringFromCFString(metadata.GetAlbumTitle()));
    tag->setComment(Trellum::Audio::StringFromCFString(metadata.GetComment()));
    tag->setGenre(Trellum::Audio::StringFromCFString(metadata.GetGenre()));

    // A year before the common era cannot be held by the tag; it clears the field like no date.
    const int year = metadata.GetReleaseDate() ? CFStringGetIntValue(metadata.GetReleaseDate()) : 0;
    tag->setYear(year > 0 ? static_cast<unsigned>(year) : 0);

    // TagLib takes zero as "no track", so a missing number and a negative one both end as a
    // cleared field, and a negative never wraps to a huge unsigned value.
    int track = 0;
    if (metadata.GetTrackNumber()) CFNumberGetValue(metadata.GetTrackNumber(), kCFNumberIntType, &track);
    tag->setTrack(track > 0 ? static_cast<unsigned>(track) : 0);
    return true;
}
