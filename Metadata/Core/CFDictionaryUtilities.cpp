/*
 * Stores C numbers in a CFMutableDictionary as CFNumber objects or decimal text, replacing any
 * entry under the same key. Each public function creates one object, directly or through
 * AddNumber, and hands it to Store.
 */
#include "Metadata/Core/CFDictionaryUtilities.h"

namespace Trellum {
namespace {

// Consumes the caller's reference to value, so callers must not release it themselves. A null
// value, from a failed create, leaves the dictionary unchanged.
void Store(CFMutableDictionaryRef d, CFStringRef key, CFTypeRef value) {
    if (!value) return;
    CFDictionarySetValue(d, key, value);
    CFRelease(value);
}

// type must describe T exactly, because CFNumberCreate reads the value through an untyped pointer.
template <class T>
void AddNumber(CFMutableDictionaryRef d, CFStringRef key, CFNumberType type, T value) {
    if (!d || !key) return;
    Store(d, key, CFNumberCreate(kCFAllocatorDefault, type, &value));
}

}  // namespace

void AddIntToDictionary(CFMutableDictionaryRef d, CFStringRef key, std::int32_t value) {
    AddNumber<int>(d, key, kCFNumberIntType, value);
}

void AddIntToDictionaryAsString(CFMutableDictionaryRef d, CFStringRef key, std::int32_t value) {
    if (!d || !key) return;
    Store(d, key, CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("%d"), value));
}

void AddLongLongToDictionary(CFMutableDictionaryRef d, CFStringRef key, long long value) {
    AddNumber<long long>(d, key, kCFNumberLongLongType, value);
}

void AddFloatToDictionary(CFMutableDictionaryRef d, CFStringRef key, float value) {
    AddNumber<float>(d, key, kCFNumberFloatType, value);
}

void AddDoubleToDictionary(CFMutableDictionaryRef d, CFStringRef key, double value) {
    AddNumber<double>(d, key, kCFNumberDoubleType, value);
}

}  // namespace Trellum
