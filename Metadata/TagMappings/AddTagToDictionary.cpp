/*
 * Reads the fields that every TagLib tag class offers through the common base interface, so it
 * works for any format's tag. Missing fields leave their keys untouched, which lets several tags
 * be read into one dictionary in turn.
 */
#include "Metadata/TagMappings/AddTagToDictionary.h"

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/TagMappings/TagMappingSupport.h"

bool Trellum::Audio::AddTagToDictionary(CFMutableDictionaryRef dictionary, const TagLib::Tag* tag) {
    if (!dictionary || !tag) return false;
    using TagMapping::AddTextIfPresent;
    AddTextIfPresent(dictionary, Metadata::kTitleKey, tag->title());
    AddTextIfPresent(dictionary, Metadata::kAlbumTitleKey, tag->album());
    AddTextIfPresent(dictionary, Metadata::kArtistKey, tag->artist());
    AddTextIfPresent(dictionary, Metadata::kGenreKey, tag->genre());
    // TagLib reports a missing year or track as 0. The year is stored as a string, the track
    // number as an integer.
    if (tag->year())
        Trellum::AddIntToDictionaryAsString(dictionary, Metadata::kReleaseDateKey, static_cast<int>(tag->year()));
    if (tag->track())
        Trellum::AddIntToDictionary(dictionary, Metadata::kTrackNumberKey, static_cast<int>(tag->track()));
    AddTextIfPresent(dictionary, Metadata::kCommentKey, tag->comment());
    return true;
}
