#pragma once
// UTF-8 / UTF-16 conversions shared by the string, URL and format code.

#include <optional>
#include <string>
#include <string_view>

#include "platform/corefoundation/CFBase.h"

namespace kw::cf::unicode {

// Strict: null on malformed UTF-8 (overlong forms, surrogates, truncation).
std::optional<std::u16string> DecodeUTF8(std::string_view bytes);
// Lenient: a byte that does not start a valid sequence is taken as Latin-1.
std::u16string DecodeUTF8Lenient(std::string_view bytes);
std::u16string DecodeLatin1(std::string_view bytes);
// Unpaired surrogates become U+FFFD.
std::string EncodeUTF8(std::u16string_view text);

inline bool IsHighSurrogate(UniChar c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(UniChar c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Simple case folding for comparisons: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals.
UniChar FoldCase(UniChar c);

}  // namespace kw::cf::unicode
