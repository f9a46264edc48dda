#pragma once
// Small pieces shared by the tag readers and writers (not part of the library's interface).

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/tstring.h>

#include <optional>
#include <string>

namespace Trellum::Audio::TagMapping {

/// TagLib 1.13 has no distinguished null string: an absent field comes back empty. Readers of
/// the generic fields therefore store a text only when it is non-empty, so a later tag that
/// lacks a field never overwrites what an earlier tag of the same file gave.
void AddTextIfPresent(CFMutableDictionaryRef dictionary, CFStringRef key, const TagLib::String& value);

/// An optional minus sign and at least one decimal digit, nothing else (" 7" and "+7" fail).
std::optional<int> WholeInteger(const TagLib::String& text);

/// A new platform string from TagLib text (caller releases); null when it cannot be made.
CFStringRef CreateString(const TagLib::String& text);

/// The number's plain decimal text ("%@"), or TagLib's empty string when there is none.
TagLib::String NumberText(CFNumberRef number);

/// The number read as a double and formatted with a printf format.
TagLib::String FormatDouble(CFNumberRef number, const char* format);

/// The key as ASCII, or nothing (logged at error level) when it holds other characters.
std::optional<std::string> AsciiKey(CFStringRef key);

}  // namespace Trellum::Audio::TagMapping
