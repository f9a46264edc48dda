#pragma once
// Duration, channels, sample rate and bit rate into a metadata dictionary.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/audioproperties.h>

namespace Trellum::Audio {

bool AddAudioPropertiesToDictionary(CFMutableDictionaryRef dictionary, const TagLib::AudioProperties* properties);

}  // namespace Trellum::Audio
