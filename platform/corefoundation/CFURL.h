#pragma once
// URLs kept as their string, split into scheme, authority, path, query and fragment.
// File URLs are made from POSIX paths (percent-encoded) and give them back decoded.

#include <string>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFString.h"

using CFURLPathStyle = CFIndex;
enum : CFURLPathStyle { kCFURLPOSIXPathStyle = 0 };

struct __CFURL final : kw::cf::Object {
    // text: the URL string, already valid (ASCII, percent-encoded).
    explicit __CFURL(std::string text);

    const std::string& text() const { return text_; }
    const std::string& scheme() const { return scheme_; }  // "" when none
    bool hasScheme() const { return hasScheme_; }
    const std::string& authority() const { return authority_; }
    bool hasAuthority() const { return hasAuthority_; }
    const std::string& path() const { return path_; }  // still percent-encoded
    CFStringRef string() const { return string_; }

    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

private:
    void destroy() const override;

    std::string text_, scheme_, authority_, path_;
    bool hasScheme_ = false, hasAuthority_ = false;
    CFStringRef string_;
};
using CFURLRef = const __CFURL*;

CFTypeID CFURLGetTypeID();
// Null when the string is not a valid URL (spaces, non-ASCII, bad percent escapes).
// A base URL is resolved at once; the result keeps no base.
CFURLRef CFURLCreateWithString(CFAllocatorRef alloc, CFStringRef urlString, CFURLRef baseURL);
CFURLRef CFURLCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length, CFStringEncoding encoding,
                              CFURLRef baseURL);
// A relative path is taken relative to the current directory.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory);
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef alloc, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory);
CFURLRef CFURLCopyAbsoluteURL(CFURLRef url);
CFURLRef CFURLGetBaseURL(CFURLRef url);
CFStringRef CFURLGetString(CFURLRef url);
CFStringRef CFURLCopyScheme(CFURLRef url);
CFStringRef CFURLCopyHostName(CFURLRef url);
CFStringRef CFURLCopyPath(CFURLRef url);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle);
CFStringRef CFURLCopyLastPathComponent(CFURLRef url);
CFStringRef CFURLCopyPathExtension(CFURLRef url);
Boolean CFURLHasDirectoryPath(CFURLRef url);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef alloc, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory);
CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef alloc, CFURLRef url);
// The decoded path as a NUL-terminated byte string; false when it does not fit or the
// URL is not a file URL.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer, CFIndex maxBufLen);

// Resource properties. kCFURLFileExists gives a boolean; when the question cannot be
// answered the result is null and *errorCode (if given) holds a negative errno.
extern const CFStringRef kCFURLFileExists;
extern const CFStringRef kCFURLFileLength;
enum : SInt32 {
    kCFURLUnknownError = -10,
    kCFURLResourceNotFoundError = -12,
    kCFURLResourceAccessViolationError = -13,
    kCFURLImproperArgumentsError = -15,
    kCFURLUnknownPropertyKeyError = -17,
};
CFTypeRef CFURLCreatePropertyFromResource(CFAllocatorRef alloc, CFURLRef url, CFStringRef property, SInt32* errorCode);
