#pragma once
// Conversions between TagLib strings and platform strings.

#include <taglib/tstring.h>

#include "platform/corefoundation/CoreFoundation.h"

namespace Trellum::Audio {

// Stores the string (as UTF-8 text) unless it is TagLib's null string; the empty string
// is stored. Nothing for a null dictionary or key.
void AddStringToCFDictionary(CFMutableDictionaryRef d, CFStringRef key, TagLib::String value);

// TagLib's null string for a null platform string.
TagLib::String StringFromCFString(CFStringRef s);

}  // namespace Trellum::Audio
