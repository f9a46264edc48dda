#pragma once
// Error records of the metadata library: a domain, a code and the localised description,
// failure reason, recovery suggestion and URL, each only when present.

#include "platform/corefoundation/CoreFoundation.h"

namespace Trellum {

// A new error record (the caller releases it), or null for a null domain.
CFErrorRef CreateError(CFStringRef domain, CFIndex code, CFStringRef description, CFStringRef failureReason,
                       CFStringRef recoverySuggestion);

// As CreateError; the description is descriptionFormat (one "%@") applied to the URL's
// display name, and the URL is recorded, only when both the format and the URL are given.
CFErrorRef CreateErrorForURL(CFStringRef domain, CFIndex code, CFStringRef descriptionFormat, CFURLRef url,
                             CFStringRef failureReason, CFStringRef recoverySuggestion);

}  // namespace Trellum
