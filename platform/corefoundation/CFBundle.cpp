/*
 * Looks up translated strings in one process-wide bundle, which is an immortal constant.
 * SetLocalizedString() fills the table and CFBundleCopyLocalizedString() reads it, both under the
 * bundle's lock.
 */
#include "platform/corefoundation/CFBundle.h"

#include <mutex>

#include "platform/corefoundation/CFDictionary.h"

using namespace kw::cf;

struct __CFBundle final : kw::cf::Object {
    constexpr __CFBundle() : Object(kTypeBundle, true) {}
    // The default string table; made on first use and kept for the life of the process.
    mutable std::mutex lock;
    // Guarded by lock, and null while no translation is installed.
    mutable CFMutableDictionaryRef strings = nullptr;
};

namespace {
constinit __CFBundle gMainBundle;
}

CFTypeID CFBundleGetTypeID() { return kTypeBundle; }

CFBundleRef CFBundleGetMainBundle() { return &gMainBundle; }

CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value, CFStringRef tableName) {
    if (!key) return value ? CFStringCreateCopy(nullptr, value) : nullptr;
    // A named table is not searched; such a request goes straight to the fallbacks.
    if (bundle && !tableName) {
        std::lock_guard guard(bundle->lock);
        // The retain happens under the lock, so a concurrent SetLocalizedString() cannot free the
        // string between lookup and return.
        if (const void* found = CFDictionaryGetValue(bundle->strings, key))
            return static_cast<CFStringRef>(CFRetain(found));
    }
    if (value && CFStringGetLength(value) > 0) return CFStringCreateCopy(nullptr, value);
    return CFStringCreateCopy(nullptr, key);
}

namespace kw::cf {

void SetLocalizedString(CFStringRef key, CFStringRef value) {
    if (!key) return;
    std::lock_guard guard(gMainBundle.lock);
    if (!gMainBundle.strings) {
        gMainBundle.strings =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    }
    if (value)
        CFDictionarySetValue(gMainBundle.strings, key, value);
    else
        CFDictionaryRemoveValue(gMainBundle.strings, key);
    // Dropping the table with its last entry leaves no counted object behind, which keeps
    // LiveObjectCount() balanced.
    if (CFDictionaryGetCount(gMainBundle.strings) == 0) {
        CFRelease(gMainBundle.strings);
        gMainBundle.strings = nullptr;
    }
}

}  // namespace kw::cf
