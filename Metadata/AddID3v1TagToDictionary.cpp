/*
 * Passes an ID3v1 tag to the general AddTagToDictionary and returns its result.
 */
#include "Metadata/AddID3v1TagToDictionary.h"

#include "Metadata/AddTagToDictionary.h"

bool Trellum::Audio::AddID3v1TagToDictionary(CFMutableDictionaryRef dictionary, const TagLib::ID3v1::Tag* tag) {
    return AddTagToDictionary(dictionary, tag);
}
