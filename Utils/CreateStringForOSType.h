#pragma once

#include "Utils/CFWrapper.h"

namespace Trellum {

// The four characters of a code, most significant byte first, ending early at a zero byte.
CFWrapper<CFStringRef> StringForOSType(OSType type);

}  // namespace Trellum
