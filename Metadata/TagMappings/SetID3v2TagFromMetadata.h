#pragma once
// A metadata object's values (and, when asked, its pictures) into an ID3v2 tag.

#include <taglib/id3v2tag.h>

namespace Trellum::Audio {

class Metadata;

bool SetID3v2TagFromMetadata(const Metadata& metadata, TagLib::ID3v2::Tag* tag, bool setAlbumArt);

}  // namespace Trellum::Audio
