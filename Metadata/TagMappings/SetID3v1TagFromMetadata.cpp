/*
 * Fills an ID3v1 tag by handing it to the generic field writer.
 */
#include "Metadata/TagMappings/SetID3v1TagFromMetadata.h"

#include "Metadata/TagMappings/SetTagFromMetadata.h"

bool Trellum::Audio::SetID3v1TagFromMetadata(const Metadata& metadata, TagLib::ID3v1::Tag* tag) {
    return SetTagFromMetadata(metadata, tag);
}
