#pragma once
// Display names of files and the tables between uniform type identifiers, MIME types and
// file-name extensions.

#include "platform/corefoundation/CoreFoundation.h"

enum : OSStatus {
    kLSNoErr = 0,
    kLSParamErr = -50,  // not a file URL, or no path
    kLSFileNotFoundErr = -43,
};

// The file's name as it is on disk (extension kept). Fails with a non-zero status when
// the URL is not a file URL or the file does not exist. The caller releases the name.
OSStatus LSCopyDisplayNameForURL(CFURLRef inURL, CFStringRef* outDisplayName);

extern const CFStringRef kUTTagClassMIMEType;
extern const CFStringRef kUTTagClassFilenameExtension;

// The preferred tag of a class (MIME type or extension) for a type identifier, or null.
CFStringRef UTTypeCopyPreferredTagWithClass(CFStringRef inUTI, CFStringRef inTagClass);
// The type identifier that a tag (MIME type or extension, compared without regard to
// case) belongs to, or null when the table does not know it.
CFStringRef UTTypeCreatePreferredIdentifierForTag(CFStringRef inTagClass, CFStringRef inTag,
                                                  CFStringRef inConformingToUTI);
