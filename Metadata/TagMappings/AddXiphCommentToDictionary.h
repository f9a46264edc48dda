#pragma once
// A Vorbis comment into a metadata dictionary and picture list.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/xiphcomment.h>

#include <memory>
#include <vector>

namespace Trellum::Audio {

class AttachedPicture;

bool AddXiphCommentToDictionary(CFMutableDictionaryRef dictionary,
                                std::vector<std::shared_ptr<AttachedPicture>>& pictures,
                                const TagLib::Ogg::XiphComment* tag);

}  // namespace Trellum::Audio
