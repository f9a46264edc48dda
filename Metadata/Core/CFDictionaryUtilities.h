#pragma once
// Adders that store a number, or the text of an integer, in a dictionary. Each does
// nothing for a null dictionary or key, replaces an existing value, and releases the
// value it made once the dictionary holds it.

#include <cstdint>

#include "platform/corefoundation/CoreFoundation.h"

namespace Trellum {

void AddIntToDictionary(CFMutableDictionaryRef d, CFStringRef key, std::int32_t value);          // int number
void AddIntToDictionaryAsString(CFMutableDictionaryRef d, CFStringRef key, std::int32_t value);  // "%d" text
void AddLongLongToDictionary(CFMutableDictionaryRef d, CFStringRef key, long long value);        // long long number
void AddFloatToDictionary(CFMutableDictionaryRef d, CFStringRef key, float value);               // float number
void AddDoubleToDictionary(CFMutableDictionaryRef d, CFStringRef key, double value);             // double number

}  // namespace Trellum
