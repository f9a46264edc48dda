/*
 * Takes the code apart with shifts, so host byte order does not matter: 0x52494646 gives "RIFF".
 */
#include "Utils/CreateStringForOSType.h"

namespace Trellum {

CFWrapper<CFStringRef> StringForOSType(OSType type) {
    const char bytes[4] = {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                           static_cast<char>(type)};
    // The precision bounds the read, as bytes has no terminator.
    return CFWrapper<CFStringRef>(CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("%.4s"), bytes));
}

}  // namespace Trellum
