#pragma once
// A metadata object's values into a tag's generic fields.

#include <taglib/tag.h>

namespace Trellum::Audio {

class Metadata;

bool SetTagFromMetadata(const Metadata& metadata, TagLib::Tag* tag);

}  // namespace Trellum::Audio
