/*
 * Copies the four basic audio properties into the dictionary as integers, skipping those that are
 * zero or negative. It returns false for a null argument alone, so true does not promise that a
 * value was stored.
 */
#include "Metadata/TagMappings/AddAudioPropertiesToDictionary.h"

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/CFDictionaryUtilities.h"

bool Trellum::Audio::AddAudioPropertiesToDictionary(CFMutableDictionaryRef dictionary,
                                                    const TagLib::AudioProperties* properties) {
    if (!dictionary || !properties) return false;
    const int values[] = {properties->length(), properties->channels(), properties->sampleRate(),
                          properties->bitrate()};
    // Paired with the values by index, so both arrays must keep the same order and the loop bound
    // must match their length.
    const CFStringRef keys[] = {Metadata::kDurationKey, Metadata::kChannelsPerFrameKey, Metadata::kSampleRateKey,
                                Metadata::kBitrateKey};
    // Only what can be true: a negative count or length comes from a damaged header.
    for (int i = 0; i < 4; ++i)
        if (values[i] > 0) Trellum::AddIntToDictionary(dictionary, keys[i], values[i]);
    return true;
}
