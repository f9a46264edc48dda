#pragma once
// Text of the device model's stream formats and channel layouts in log messages.

#include <ostream>

#include "Utils/Logger.h"
#include "platform/coreaudio/CoreAudioTypes.h"

// One line: channels, rate, format id and flags, then the format's own details.
std::ostream& operator<<(std::ostream& out, const AudioStreamBasicDescription& format);
// The layout's tag by name, its channel bitmap, or one line per channel description.
std::ostream& operator<<(std::ostream& out, const AudioChannelLayout* layout);
