/*
 * Turns the descriptor's static string lists into Core Foundation arrays and answers case-blind
 * lookups in them, for every FormatHandler.
 */
#include "Metadata/Core/FormatHandler.h"

#include <vector>

namespace Trellum::Audio::FormatNames {

CFArrayRef CreateArray(std::span<const CFStringRef> strings) {
    // CFArrayCreate takes untyped pointers; the array retains the strings, so this vector may go.
    std::vector<const void*> values(strings.begin(), strings.end());
    return CFArrayCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()),
                         &kCFTypeArrayCallBacks);
}

bool ContainsIgnoringCase(std::span<const CFStringRef> strings, CFStringRef value) {
    if (!value) return false;
    for (CFStringRef s : strings)
        if (CFStringCompare(value, s, kCFCompareCaseInsensitive) == kCFCompareEqualTo) return true;
    return false;
}

}  // namespace Trellum::Audio::FormatNames
