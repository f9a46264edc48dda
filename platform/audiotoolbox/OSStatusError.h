// Texts for the status codes of this layer (and of the device model), as an error record of the
// OSStatus error domain reads when it is printed.
#pragma once

#include <string>

#include "platform/coreaudio/CoreAudioTypes.h"

// The code's name and a short text, "kAudioUnitErr_FormatNotSupported: format not supported";
// for an unknown code its four characters when they are printable, else "unknown error".
std::string OSStatusErrorText(OSStatus status);
// The description of an error record of that code:
// Error Domain=NSOSStatusErrorDomain Code=-10868 "kAudioUnitErr_FormatNotSupported: format not supported"
std::string OSStatusErrorDescription(OSStatus status);
