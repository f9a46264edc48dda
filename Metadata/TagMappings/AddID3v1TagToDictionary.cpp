/*
 * Passes an ID3v1 tag to the generic tag reader and returns its result.
 */
#include "Metadata/TagMappings/AddID3v1TagToDictionary.h"

#include "Metadata/TagMappings/AddTagToDictionary.h"

bool Trellum::Audio::AddID3v1TagToDictionary(CFMutableDictionaryRef dictionary, const TagLib::ID3v1::Tag* tag) {
    return AddTagToDictionary(dictionary, tag);
}
