#pragma once
// Generic tag fields (title, album, artist, genre, year, track, comment) into a metadata dictionary.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/tag.h>

namespace Trellum::Audio {

bool AddTagToDictionary(CFMutableDictionaryRef dictionary, const TagLib::Tag* tag);

}  // namespace Trellum::Audio
