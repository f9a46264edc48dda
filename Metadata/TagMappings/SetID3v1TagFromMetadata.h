#pragma once
// A metadata object's values into an ID3v1 tag, through its generic fields.

#include <taglib/id3v1tag.h>

namespace Trellum::Audio {

class Metadata;

bool SetID3v1TagFromMetadata(const Metadata& metadata, TagLib::ID3v1::Tag* tag);

}  // namespace Trellum::Audio
