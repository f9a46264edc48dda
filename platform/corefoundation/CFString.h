#pragma once
// Strings: immutable or mutable sequences of UTF-16 code units. Lengths, indexes and
// ranges count UTF-16 units, as every caller of this layer expects.

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/corefoundation/CFBase.h"

struct __CFArray;
using CFArrayRef = const __CFArray*;
struct __CFDictionary;
using CFDictionaryRef = const __CFDictionary*;

using CFStringEncoding = UInt32;
enum : CFStringEncoding {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingWindowsLatin1 = 0x0500,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUnicode = 0x0100,
    kCFStringEncodingUTF8 = 0x08000100,
    kCFStringEncodingUTF16 = 0x0100,
    kCFStringEncodingUTF16BE = 0x10000100,
    kCFStringEncodingUTF16LE = 0x14000100,
    kCFStringEncodingInvalidId = 0xffffffffU,
};

using CFStringCompareFlags = CFOptionFlags;
enum : CFStringCompareFlags {
    kCFCompareCaseInsensitive = 1,
    kCFCompareBackwards = 4,
    kCFCompareAnchored = 8,
    kCFCompareNonliteral = 16,
    kCFCompareLocalized = 32,
    kCFCompareNumerically = 64,
};

struct __CFString final : kw::cf::Object {
    // A literal: the characters live in static storage for the life of the process.
    constexpr __CFString(const UniChar* chars, CFIndex length)
        : Object(kw::cf::kTypeString, true), chars_(chars), length_(length), storage_(nullptr), mutable_(false) {}
    __CFString(std::u16string&& text, bool isMutable);

    const UniChar* chars() const { return chars_; }
    CFIndex length() const { return length_; }
    std::u16string_view view() const { return {chars_, static_cast<std::size_t>(length_)}; }
    bool isMutable() const { return mutable_; }
    // Mutable strings only.
    std::u16string& storage() { return *storage_; }
    void refresh();

    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

private:
    void destroy() const override;

    const UniChar* chars_;
    CFIndex length_;
    std::u16string* storage_;
    bool mutable_;
};

namespace kw::cf::detail {
template <std::size_t N>
struct Utf16Literal {
    UniChar chars[N];
    constexpr Utf16Literal(const char16_t (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    static constexpr CFIndex length = N - 1;
};
// One immortal object per distinct literal text, shared by every translation unit.
template <Utf16Literal L>
inline constinit const __CFString kConstantString{L.chars, decltype(L)::length};
}  // namespace kw::cf::detail

// A constant string from a (UTF-8 source) literal, usable in constant initialisation.
#define CFSTR(text) (&::kw::cf::detail::kConstantString<::kw::cf::detail::Utf16Literal(u"" text)>)

CFTypeID CFStringGetTypeID();

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars, CFIndex numChars);
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef str);
CFStringRef CFStringCreateWithSubstring(CFAllocatorRef alloc, CFStringRef str, CFRange range);
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...);
CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                                 CFStringRef format, va_list arguments);
CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef alloc, CFStringRef str, CFStringRef separator);

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef alloc, CFIndex maxLength);
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength, CFStringRef str);
void CFStringAppend(CFMutableStringRef str, CFStringRef appended);
void CFStringAppendCharacters(CFMutableStringRef str, const UniChar* chars, CFIndex numChars);
void CFStringAppendCString(CFMutableStringRef str, const char* cStr, CFStringEncoding encoding);
void CFStringAppendFormat(CFMutableStringRef str, CFDictionaryRef formatOptions, CFStringRef format, ...);
void CFStringTrimWhitespace(CFMutableStringRef str);
void CFStringUppercase(CFMutableStringRef str, const void* locale);
void CFStringLowercase(CFMutableStringRef str, const void* locale);

CFIndex CFStringGetLength(CFStringRef str);
UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx);
void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar* buffer);
// Converts the range; stops before a character that does not fit in the buffer or
// cannot be converted (lossByte 0). Gives the number of UTF-16 units converted; a null
// buffer only measures.
CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen);
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);
CFComparisonResult CFStringCompareWithOptions(CFStringRef a, CFStringRef b, CFRange rangeToCompare,
                                              CFStringCompareFlags options);
Boolean CFStringHasPrefix(CFStringRef str, CFStringRef prefix);
Boolean CFStringHasSuffix(CFStringRef str, CFStringRef suffix);
CFRange CFStringFind(CFStringRef str, CFStringRef stringToFind, CFStringCompareFlags options);

// Leading white space, an optional sign and digits; 0 when there are none.
SInt32 CFStringGetIntValue(CFStringRef str);
// Leading white space and a decimal number ('.' as separator); 0 when there is none.
double CFStringGetDoubleValue(CFStringRef str);

namespace kw::cf {
// Conveniences for C++ callers and tests.
std::string ToUTF8(CFStringRef str);                          // "" for null
CFStringRef CreateString(std::string_view utf8);              // caller releases; null on invalid UTF-8
CFStringRef CreateStringWithUTF16(std::u16string_view text);  // caller releases
}  // namespace kw::cf
