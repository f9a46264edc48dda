#pragma once
// An ID3v1 tag into a metadata dictionary, through its generic fields.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/id3v1tag.h>

namespace Trellum::Audio {

bool AddID3v1TagToDictionary(CFMutableDictionaryRef dictionary, const TagLib::ID3v1::Tag* tag);

}  // namespace Trellum::Audio
