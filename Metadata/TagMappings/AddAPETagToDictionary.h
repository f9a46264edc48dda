#pragma once
// An APE tag into a metadata dictionary and picture list.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/apetag.h>

#include <memory>
#include <vector>

namespace Trellum::Audio {

class AttachedPicture;

bool AddAPETagToDictionary(CFMutableDictionaryRef dictionary, std::vector<std::shared_ptr<AttachedPicture>>& pictures,
                           const TagLib::APE::Tag* tag);

}  // namespace Trellum::Audio
