#pragma once

#include "platform/corefoundation/CoreFoundation.h"

namespace Trellum {

// The name to show for a URL (the caller releases it): a file's display name, else its
// last path component; for any other URL its whole string. url must not be null.
CFStringRef CreateDisplayNameForURL(CFURLRef url);

}  // namespace Trellum
