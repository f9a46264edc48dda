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

/// What setting a key to its saved value does: drop the pending change (the metadata object),
/// or drop it only while one is pending and else record the value as a change (pictures,
/// whose callers may rely on that).
enum class SavedValueSet { DropsTheChange, TogglesTheChange };

/// Records `value` for `key` as a pending change: null marks a saved key for removal and drops
/// a pending addition; a value equal to the saved one goes as `rule` says.
inline void SetPendingValue(CFDictionaryRef saved, CFMutableDictionaryRef pending, CFStringRef key, CFTypeRef value,
                            SavedValueSet rule) {
    if (!key) return;
    if (value) {
        CFTypeRef current = CFDictionaryGetValue(saved, key);
        const bool dropsTheChange = rule == SavedValueSet::DropsTheChange || CFDictionaryContainsKey(pending, key);
        if (dropsTheChange && current && CFEqual(current, value))
            CFDictionaryRemoveValue(pending, key);
        else
            CFDictionarySetValue(pending, key, value);
    } else if (CFDictionaryContainsKey(saved, key)) {
        CFDictionarySetValue(pending, key, kCFNull);
    } else {
        CFDictionaryRemoveValue(pending, key);
    }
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
