#pragma once
// An ID3v2 tag into a metadata dictionary and picture list.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/id3v2tag.h>

#include <memory>
#include <vector>

namespace Trellum::Audio {

class AttachedPicture;

bool AddID3v2TagToDictionary(CFMutableDictionaryRef dictionary, std::vector<std::shared_ptr<AttachedPicture>>& pictures,
                             const TagLib::ID3v2::Tag* tag);

}  // namespace Trellum::Audio
