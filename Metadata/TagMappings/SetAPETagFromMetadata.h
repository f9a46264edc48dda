#pragma once
// A metadata object's values (and, when asked, its front and back covers) into an APE tag.

#include <taglib/apetag.h>

namespace Trellum::Audio {

class Metadata;

bool SetAPETagFromMetadata(const Metadata& metadata, TagLib::APE::Tag* tag, bool setAlbumArt);

}  // namespace Trellum::Audio
