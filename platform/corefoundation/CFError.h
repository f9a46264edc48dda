#pragma once
// Error records: a domain, a signed code and a user-info dictionary.

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFString.h"

struct __CFError final : kw::cf::Object {
    __CFError(CFStringRef domain, CFIndex code, CFDictionaryRef userInfo);

    CFStringRef domain() const { return domain_; }
    CFIndex code() const { return code_; }
    CFDictionaryRef userInfo() const { return userInfo_; }

    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

private:
    void destroy() const override;

    CFStringRef domain_;
    CFIndex code_;
    CFDictionaryRef userInfo_;  // never null
};
using CFErrorRef = const __CFError*;
using CFErrorDomain = CFStringRef;

extern const CFStringRef kCFErrorDomainPOSIX;
extern const CFStringRef kCFErrorDomainOSStatus;
extern const CFStringRef kCFErrorDomainCocoa;
extern const CFStringRef kCFErrorLocalizedDescriptionKey;
extern const CFStringRef kCFErrorLocalizedFailureReasonKey;
extern const CFStringRef kCFErrorLocalizedRecoverySuggestionKey;
extern const CFStringRef kCFErrorDescriptionKey;
extern const CFStringRef kCFErrorUnderlyingErrorKey;
extern const CFStringRef kCFErrorURLKey;
extern const CFStringRef kCFErrorFilePathKey;

CFTypeID CFErrorGetTypeID();
// The user info is copied; null user info means none. Null for a null domain.
CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo);
CFErrorRef CFErrorCreateWithUserInfoKeysAndValues(CFAllocatorRef alloc, CFStringRef domain, CFIndex code,
                                                  const void* const* userInfoKeys, const void* const* userInfoValues,
                                                  CFIndex numUserInfoValues);
CFStringRef CFErrorGetDomain(CFErrorRef err);
CFIndex CFErrorGetCode(CFErrorRef err);
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err);
// The localised description, else a generic text built from the failure reason or the
// domain and code. Never null for a valid error.
CFStringRef CFErrorCopyDescription(CFErrorRef err);
CFStringRef CFErrorCopyFailureReason(CFErrorRef err);
CFStringRef CFErrorCopyRecoverySuggestion(CFErrorRef err);
