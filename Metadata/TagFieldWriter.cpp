/*
 * Looks for a string key that matches apart from case by scanning the keys, since a dictionary
 * lookup goes by the dictionary's own key equality.
 */
#include "Metadata/TagFieldWriter.h"

namespace Trellum::Audio::TagMapping {

bool HasKeyIgnoringCase(CFDictionaryRef dictionary, CFStringRef wanted) {
    if (!dictionary || !wanted)
        return false;
    const CFIndex count = CFDictionaryGetCount(dictionary);
    std::vector<const void *> keys(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
    // Keys of other types are passed over before the cast, as CFStringCompare takes only strings.
    for (const void *key : keys)
        if (CFGetTypeID(key) == CFStringGetTypeID() &&
            CFStringCompare(static_cast<CFStringRef>(key), wanted, kCFCompareCaseInsensitive) == kCFCompareEqualTo)
            return true;
    return false;
}

} // namespace Trellum::Audio::TagMapping
