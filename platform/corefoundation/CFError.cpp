/*
 * Implements error objects that own a domain string and a user-info dictionary beside an integer
 * code. Creation takes its own references, so callers can release what they passed in. The
 * readable texts are not stored separately but looked up in the user info on request, and the
 * description falls back to a generic sentence when no usable entry exists.
 */
#include "platform/corefoundation/CFError.h"

using namespace kw::cf;

// Constant initialisation makes these strings usable from static initialisers in other files,
// whatever order those run in.
constinit const CFStringRef kCFErrorDomainPOSIX = CFSTR("NSPOSIXErrorDomain");
constinit const CFStringRef kCFErrorDomainOSStatus = CFSTR("NSOSStatusErrorDomain");
constinit const CFStringRef kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");
constinit const CFStringRef kCFErrorLocalizedDescriptionKey = CFSTR("NSLocalizedDescription");
constinit const CFStringRef kCFErrorLocalizedFailureReasonKey = CFSTR("NSLocalizedFailureReason");
constinit const CFStringRef kCFErrorLocalizedRecoverySuggestionKey = CFSTR("NSLocalizedRecoverySuggestion");
constinit const CFStringRef kCFErrorDescriptionKey = CFSTR("NSDescription");
constinit const CFStringRef kCFErrorUnderlyingErrorKey = CFSTR("NSUnderlyingError");
constinit const CFStringRef kCFErrorURLKey = CFSTR("NSURL");
constinit const CFStringRef kCFErrorFilePathKey = CFSTR("NSFilePath");

// Copying detaches the error from a mutable dictionary the caller may go on changing; an immutable
// one is just retained. Null user info becomes an empty dictionary, so other methods can use
// userInfo_ without a null check.
__CFError::__CFError(CFStringRef domain, CFIndex code, CFDictionaryRef userInfo)
    : Object(kTypeError),
      domain_(CFStringCreateCopy(nullptr, domain)),
      code_(code),
      userInfo_(userInfo ? CFDictionaryCreateCopy(nullptr, userInfo)
                         : CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks)) {}

// Balances the two references taken in the constructor.
void __CFError::destroy() const {
    CFRelease(domain_);
    CFRelease(userInfo_);
    delete this;
}

// The cast is unchecked, so other must be an error. The integer comparison comes first and can
// spare the string and dictionary comparisons.
bool __CFError::equal(const Object& other) const {
    const auto& o = static_cast<const __CFError&>(other);
    return code_ == o.code_ && CFEqual(domain_, o.domain_) && CFEqual(userInfo_, o.userInfo_);
}

// Leaves the user info out, which is still consistent with equal: equal errors share domain and
// code.
CFHashCode __CFError::hash() const { return CFHash(domain_) ^ static_cast<CFHashCode>(code_); }

CFStringRef __CFError::copyDescription() const { return CFErrorCopyDescription(this); }

CFTypeID CFErrorGetTypeID() { return kTypeError; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo) {
    if (!domain) return nullptr;
    return new __CFError(domain, code, userInfo);
}

CFErrorRef CFErrorCreateWithUserInfoKeysAndValues(CFAllocatorRef alloc, CFStringRef domain, CFIndex code,
                                                  const void* const* userInfoKeys, const void* const* userInfoValues,
                                                  CFIndex numUserInfoValues) {
    // The const_casts only fit the parameter types; CFDictionaryCreate reads the arrays without
    // writing to them.
    CFDictionaryRef info =
        CFDictionaryCreate(alloc, const_cast<const void**>(userInfoKeys), const_cast<const void**>(userInfoValues),
                           numUserInfoValues, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFErrorRef error = CFErrorCreate(alloc, domain, code, info);
    // The error holds its own reference by now, so the local one is dropped.
    CFRelease(info);
    return error;
}

CFStringRef CFErrorGetDomain(CFErrorRef err) { return err ? err->domain() : nullptr; }

CFIndex CFErrorGetCode(CFErrorRef err) { return err ? err->code() : 0; }

// The caller gets a reference of its own, unlike the domain, which CFErrorGetDomain merely lends.
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err) {
    return err ? static_cast<CFDictionaryRef>(CFRetain(err->userInfo())) : nullptr;
}

static CFStringRef CopyStringFromUserInfo(CFErrorRef err, CFStringRef key) {
    if (!err) return nullptr;
    const void* value = CFDictionaryGetValue(err->userInfo(), key);
    // User info may hold objects of any type, so the type is checked before the cast; a value that
    // is not a string is treated as missing.
    if (CFGetTypeID(value) != CFStringGetTypeID()) return nullptr;
    return static_cast<CFStringRef>(CFRetain(value));
}

// Tries the most specific text first: the localised description, then the failure reason, then
// domain and code. Each path returns a string the caller must release.
CFStringRef CFErrorCopyDescription(CFErrorRef err) {
    if (!err) return nullptr;
    if (CFStringRef description = CopyStringFromUserInfo(err, kCFErrorLocalizedDescriptionKey)) return description;
    if (CFStringRef reason = CopyStringFromUserInfo(err, kCFErrorLocalizedFailureReasonKey)) {
        CFStringRef text =
            CFStringCreateWithFormat(nullptr, nullptr, CFSTR("The operation couldn’t be completed. %@"), reason);
        CFRelease(reason);
        return text;
    }
    // For domain NSPOSIXErrorDomain and code 2 the text ends in "(NSPOSIXErrorDomain error 2.)".
    // The cast makes the argument match %ld.
    return CFStringCreateWithFormat(nullptr, nullptr, CFSTR("The operation couldn’t be completed. (%@ error %ld.)"),
                                    err->domain(), static_cast<long>(err->code()));
}

// Has no generic fallback, unlike CFErrorCopyDescription.
CFStringRef CFErrorCopyFailureReason(CFErrorRef err) {
    return CopyStringFromUserInfo(err, kCFErrorLocalizedFailureReasonKey);
}

CFStringRef CFErrorCopyRecoverySuggestion(CFErrorRef err) {
    return CopyStringFromUserInfo(err, kCFErrorLocalizedRecoverySuggestionKey);
}
