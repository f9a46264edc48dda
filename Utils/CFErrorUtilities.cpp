/*
 * Builds error objects in two stages. Each public function rejects a null domain, makes a
 * dictionary and puts its own description in it, then hands the dictionary to a shared last step
 * that adds the optional texts, creates the error and releases the dictionary. Nothing is kept
 * between calls, and the caller owns the error returned.
 */
#include "Utils/CFErrorUtilities.h"

#include "Utils/CFWrapper.h"
#include "Utils/CreateDisplayNameForURL.h"

namespace Trellum {
namespace {

// The type callbacks make the dictionary retain its values, so callers may release theirs once
// they are stored.
CFMutableDictionaryRef NewUserInfo() {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// Takes over the caller's reference to userInfo, which must not be used after this call.
CFErrorRef Finish(CFStringRef domain, CFIndex code, CFMutableDictionaryRef userInfo, CFStringRef failureReason,
                  CFStringRef recoverySuggestion) {
    // A CF dictionary cannot hold a null value, so absent texts are skipped.
    if (failureReason) CFDictionarySetValue(userInfo, kCFErrorLocalizedFailureReasonKey, failureReason);
    if (recoverySuggestion) CFDictionarySetValue(userInfo, kCFErrorLocalizedRecoverySuggestionKey, recoverySuggestion);
    CFErrorRef error = CFErrorCreate(kCFAllocatorDefault, domain, code, userInfo);
    CFRelease(userInfo);
    return error;
}

}  // namespace

CFErrorRef CreateError(CFStringRef domain, CFIndex code, CFStringRef description, CFStringRef failureReason,
                       CFStringRef recoverySuggestion) {
    if (!domain) return nullptr;
    CFMutableDictionaryRef userInfo = NewUserInfo();
    if (!userInfo) return nullptr;
    if (description) CFDictionarySetValue(userInfo, kCFErrorLocalizedDescriptionKey, description);
    return Finish(domain, code, userInfo, failureReason, recoverySuggestion);
}

CFErrorRef CreateErrorForURL(CFStringRef domain, CFIndex code, CFStringRef descriptionFormat, CFURLRef url,
                             CFStringRef failureReason, CFStringRef recoverySuggestion) {
    if (!domain) return nullptr;
    CFMutableDictionaryRef userInfo = NewUserInfo();
    if (!userInfo) return nullptr;
    if (descriptionFormat && url) {
        CFDictionarySetValue(userInfo, kCFErrorURLKey, url);
        CFWrapper<CFStringRef> displayName(CreateDisplayNameForURL(url));
        if (displayName) {
            // With the name "a.wv", the format "“%@” is damaged" gives "“a.wv” is damaged".
            CFWrapper<CFStringRef> description(
                CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, descriptionFormat, displayName.get()));
            if (description) CFDictionarySetValue(userInfo, kCFErrorLocalizedDescriptionKey, description);
        }
    }
    return Finish(domain, code, userInfo, failureReason, recoverySuggestion);
}

}  // namespace Trellum
