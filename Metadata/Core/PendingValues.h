#pragma once
// The saved-values and pending-changes scheme that the metadata object and its pictures share:
// `saved` holds what was last read or written, `pending` the changes since, where the null
// object marks a removal.

#include "platform/corefoundation/CoreFoundation.h"

#include <vector>

namespace Trellum::Audio {

/// The value as it reads now: the pending one where there is one (none for a removal), else
/// the saved one. Borrowed.
inline CFTypeRef CurrentValue(CFDictionaryRef saved, CFDictionaryRef pending, CFStringRef key) {
    if (!key) return nullptr;
    const void* change = nullptr;
    if (CFDictionaryGetValueIfPresent(pending, key, &change)) return change == kCFNull ? nullptr : change;
    return CFDictionaryGetValue(saved, key);
}

/// Applies every pending change to the saved values and empties `pending`.
inline void MergePendingValues(CFMutableDictionaryRef saved, CFMutableDictionaryRef pending) {
    const CFIndex count = CFDictionaryGetCount(pending);
    std::vector<const void*> keys(count), values(count);
    CFDictionaryGetKeysAndValues(pending, keys.data(), values.data());
    for (CFIndex k = 0; k < count; ++k) {
        if (values[k] == kCFNull)
            CFDictionaryRemoveValue(saved, keys[k]);
        else
            CFDictionarySetValue(saved, keys[k], values[k]);
    }
    CFDictionaryRemoveAllValues(pending);
}

}  // namespace Trellum::Audio
