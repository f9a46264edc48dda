#pragma once
// Conversions between TagLib strings and platform strings.

#include <taglib/tstring.h>

#include "platform/corefoundation/CoreFoundation.h"

namespace TagLib {

// Stores the string (as UTF-8 text) unless it is TagLib's null string; the empty string
// is stored. Nothing for a null dictionary or key.
void AddStringToCFDictionary(CFMutableDictionaryRef d, CFStringRef key, String value);

// TagLib's null string for a null platform string.
String StringFromCFString(CFStringRef s);

}  // namespace TagLib
