/*
 * Implements strings as UTF-16 units held in a heap-allocated std::u16string, with a cached
 * pointer and length that readers use through view, chars and length. Input bytes pass through
 * Decode and become an immutable object in Make; output goes character by character through
 * EncodedSize and Encode. Editing functions ignore null and immutable strings, change storage()
 * and must then call refresh, because growth can move the buffer. Searching, comparing and number
 * parsing work on views and leave the string as it is. Lengths and indexes count UTF-16 units, so
 * a character outside the basic plane counts as two.
 */
#include "platform/corefoundation/CFString.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/Unicode.h"

using namespace kw::cf;

// Takes over the text and allocates its storage, which destroy frees. The cached fields are read
// from storage_ rather than text, which has been moved from by then.
__CFString::__CFString(std::u16string&& text, bool isMutable)
    : Object(kTypeString), storage_(new std::u16string(std::move(text))), mutable_(isMutable) {
    chars_ = storage_->data();
    length_ = static_cast<CFIndex>(storage_->size());
}

// Must follow each change to storage(): otherwise chars_ could point into a freed buffer and
// length_ would be stale.
void __CFString::refresh() {
    chars_ = storage_->data();
    length_ = static_cast<CFIndex>(storage_->size());
}

void __CFString::destroy() const {
    delete storage_;
    delete this;
}

// The cast is valid because CFEqual has already matched the type IDs. Mutability plays no part, so
// a mutable string can equal an immutable one.
bool __CFString::equal(const Object& other) const { return view() == static_cast<const __CFString&>(other).view(); }

CFHashCode __CFString::hash() const {
    // Mixes in one UTF-16 unit at a time, so strings with equal units hash alike whether mutable
    // or not. Editing a mutable string changes its hash, which matters while it serves as a key in
    // a hashed collection.
    std::uint64_t h = 1469598103934665603ULL;
    for (UniChar c : view()) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return static_cast<CFHashCode>(h);
}

CFStringRef __CFString::copyDescription() const { return CFStringCreateCopy(nullptr, this); }

namespace {

CFStringRef Make(std::u16string&& text) { return new __CFString(std::move(text), false); }

bool Valid(CFRange range, CFIndex length) {
    // Subtracting the location from the length, instead of adding location and length, avoids
    // overflow for huge values. An empty range at the very end is valid: location 5, length 0 in a
    // string of 5.
    return range.location >= 0 && range.length >= 0 && range.location <= length &&
           range.length <= length - range.location;
}

// Turns bytes into UTF-16, or gives nullopt when the input is malformed or the encoding is
// unknown. Null bytes count as empty input. The external flag matters just for UTF-8, where it
// drops a leading byte order mark.
std::optional<std::u16string> Decode(const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding, bool external) {
    std::string_view in(reinterpret_cast<const char*>(bytes), bytes ? static_cast<std::size_t>(numBytes) : 0);
    switch (encoding) {
    case kCFStringEncodingUTF8:
        if (external && in.size() >= 3 && in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
        return unicode::DecodeUTF8(in);
    case kCFStringEncodingASCII:
        for (char c : in)
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        return unicode::DecodeLatin1(in);
    case kCFStringEncodingISOLatin1:
    case kCFStringEncodingWindowsLatin1:
    case kCFStringEncodingMacRoman: return unicode::DecodeLatin1(in);
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE: {
        if (in.size() % 2) return std::nullopt;
        // Plain UTF-16 is read as little-endian unless a byte order mark says otherwise, and the
        // mark is then removed: FE FF 00 41 gives "A". With an explicit BE or LE encoding a mark
        // stays in the text as U+FEFF.
        bool big = encoding == kCFStringEncodingUTF16BE;
        if (encoding == kCFStringEncodingUTF16 && in.size() >= 2) {
            const auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
            if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) {
                big = b0 == 0xFE;
                in.remove_prefix(2);
            }
        }
        std::u16string out(in.size() / 2, u'\0');
        for (std::size_t i = 0; i < out.size(); ++i) {
            // In little-endian data the high byte comes second, so 41 00 reads as 0x0041.
            const auto hi = static_cast<unsigned char>(in[2 * i + (big ? 0 : 1)]);
            const auto lo = static_cast<unsigned char>(in[2 * i + (big ? 1 : 0)]);
            out[i] = static_cast<char16_t>((hi << 8) | lo);
        }
        return out;
    }
    default: return std::nullopt;
    }
}

// Bytes needed for the character(s) at text[i] in the encoding: 0 when it cannot be
// converted; units receives how many UTF-16 units it spans.
int EncodedSize(std::u16string_view text, std::size_t i, CFStringEncoding encoding, int& units) {
    const UniChar c = text[i];
    // Set before the switch so that a caller can still step past a character that cannot be
    // converted.
    units = 1;
    switch (encoding) {
    case kCFStringEncodingUTF8:
        // A surrogate pair is one character of 4 bytes. A surrogate without its partner has no
        // UTF-8 form and gives 0.
        if (unicode::IsHighSurrogate(c)) {
            if (i + 1 < text.size() && unicode::IsLowSurrogate(text[i + 1])) {
                units = 2;
                return 4;
            }
            return 0;
        }
        if (unicode::IsLowSurrogate(c)) return 0;
        return c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    case kCFStringEncodingASCII: return c < 0x80 ? 1 : 0;
    case kCFStringEncodingISOLatin1:
    case kCFStringEncodingWindowsLatin1:
    case kCFStringEncodingMacRoman: return c < 0x100 ? 1 : 0;
    // UTF-16 output copies unit by unit, so surrogates need no pairing here.
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE: return 2;
    default: return 0;
    }
}

// Call this after EncodedSize has returned a nonzero size for the same position, with at least
// that much room at out; nothing is checked here.
void Encode(std::u16string_view text, std::size_t i, int units, CFStringEncoding encoding, UInt8* out) {
    const UniChar c = text[i];
    switch (encoding) {
    case kCFStringEncodingUTF8: {
        const std::string bytes = unicode::EncodeUTF8(text.substr(i, units));
        std::memcpy(out, bytes.data(), bytes.size());
        return;
    }
    case kCFStringEncodingUTF16BE: out[0] = static_cast<UInt8>(c >> 8), out[1] = static_cast<UInt8>(c); return;
    // Plain UTF-16 is written little-endian, matching the FF FE mark that CFStringGetBytes puts in
    // front.
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16LE: out[0] = static_cast<UInt8>(c), out[1] = static_cast<UInt8>(c >> 8); return;
    default: out[0] = static_cast<UInt8>(c); return;
    }
}

bool EqualUnits(UniChar a, UniChar b, bool fold) {
    return a == b || (fold && unicode::FoldCase(a) == unicode::FoldCase(b));
}

// Orders by the numeric value of the units, folded one at a time when case is ignored. If one text
// is a prefix of the other, the shorter sorts first: "ab" comes before "abc".
CFComparisonResult CompareViews(std::u16string_view a, std::u16string_view b, CFStringCompareFlags options) {
    const bool fold = options & kCFCompareCaseInsensitive;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        UniChar x = a[i], y = b[i];
        if (fold) x = unicode::FoldCase(x), y = unicode::FoldCase(y);
        if (x != y) return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (a.size() == b.size()) return kCFCompareEqualTo;
    return a.size() < b.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

bool IsSpace(UniChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0xA0;
}

// The ASCII prefix after leading white space, for number parsing.
std::string NumberPrefix(CFStringRef str) {
    // Stops at the first white space or non-ASCII unit after the leading spaces, so "  42 km"
    // yields "42". A null string yields empty text, which the callers parse as 0.
    std::string out;
    if (!str) return out;
    std::u16string_view v = str->view();
    std::size_t i = 0;
    while (i < v.size() && IsSpace(v[i])) ++i;
    for (; i < v.size() && v[i] < 0x80 && !IsSpace(v[i]); ++i) out.push_back(static_cast<char>(v[i]));
    return out;
}

}  // namespace

CFTypeID CFStringGetTypeID() { return kTypeString; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
    // Null bytes are accepted with a count of 0 and give an empty string. A negative count gives
    // null, as does input that Decode rejects.
    if (numBytes < 0 || (!bytes && numBytes > 0)) return nullptr;
    auto text = Decode(bytes, numBytes, encoding, isExternalRepresentation);
    return text ? Make(std::move(*text)) : nullptr;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding) {
    if (!cStr) return nullptr;
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr), static_cast<CFIndex>(std::strlen(cStr)),
                                   encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
    if (numChars < 0 || (!chars && numChars > 0)) return nullptr;
    // Building a string from a null pointer is not allowed even for zero characters, so an empty
    // literal stands in.
    return Make(std::u16string(chars ? chars : u"", static_cast<std::size_t>(numChars)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef str) {
    if (!str) return nullptr;
    // An immutable string can be shared, so the copy is the same object with one more reference. A
    // mutable one needs a snapshot that later edits cannot reach. In both cases the caller owes
    // one CFRelease.
    if (!str->isMutable()) return static_cast<CFStringRef>(CFRetain(str));
    return Make(std::u16string(str->view()));
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range) {
    if (!str || !Valid(range, str->length())) return nullptr;
    return Make(std::u16string(str->view().substr(range.location, range.length)));
}

CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef, CFStringRef str, CFStringRef separator) {
    if (!str || !separator) return nullptr;
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    std::u16string_view rest = str->view();
    const std::u16string_view sep = separator->view();
    while (true) {
        // An empty separator would match at once without advancing and loop forever. Treating it
        // as not found returns the whole string as a single element.
        const std::size_t at = sep.empty() ? std::u16string_view::npos : rest.find(sep);
        // With npos as the count, substr takes the rest of the text. Empty pieces are kept: "a,,b"
        // split at "," gives "a", "" and "b", and a trailing separator adds a final empty string.
        CFStringRef part = Make(std::u16string(rest.substr(0, at)));
        CFArrayAppendValue(array, part);
        // The array's callbacks retain the piece, so the reference from Make is given up here.
        CFRelease(part);
        if (at == std::u16string_view::npos) break;
        rest.remove_prefix(at + sep.size());
    }
    return array;
}

// The capacity argument is ignored, as storage grows on demand.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new __CFString(std::u16string(), true); }

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef str) {
    // A null source gives an empty mutable string, not null.
    return new __CFString(str ? std::u16string(str->view()) : std::u16string(), true);
}

void CFStringAppend(CFMutableStringRef str, CFStringRef appended) {
    if (!str || !str->isMutable() || !appended) return;
    const std::u16string copy(appended->view());  // appended may be str itself
    str->storage() += copy;
    str->refresh();
}

void CFStringAppendCharacters(CFMutableStringRef str, const UniChar* chars, CFIndex numChars) {
    if (!str || !str->isMutable() || !chars || numChars <= 0) return;
    str->storage().append(chars, static_cast<std::size_t>(numChars));
    str->refresh();
}

void CFStringAppendCString(CFMutableStringRef str, const char* cStr, CFStringEncoding encoding) {
    if (!str || !str->isMutable() || !cStr) return;
    auto text = Decode(reinterpret_cast<const UInt8*>(cStr), static_cast<CFIndex>(std::strlen(cStr)), encoding, false);
    // Bytes that do not decode leave the string unchanged, and the caller gets no signal.
    if (!text) return;
    str->storage() += *text;
    str->refresh();
}

void CFStringAppendFormat(CFMutableStringRef str, CFDictionaryRef formatOptions, CFStringRef format, ...) {
    va_list args;
    va_start(args, format);
    CFStringRef formatted = CFStringCreateWithFormatAndArguments(nullptr, formatOptions, format, args);
    va_end(args);
    // The text is fully formatted before the append, so str may itself be one of the arguments. If
    // formatting gives null, both the append and the release do nothing.
    CFStringAppend(str, formatted);
    CFRelease(formatted);
}

void CFStringTrimWhitespace(CFMutableStringRef str) {
    if (!str || !str->isMutable()) return;
    std::u16string& s = str->storage();
    // Marks the kept part as the half-open span b to e: " a b " gives 1 and 4, leaving "a b". In a
    // string of nothing but white space b reaches e and the result is empty.
    std::size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    s = s.substr(b, e - b);
    str->refresh();
}

void CFStringUppercase(CFMutableStringRef str, const void*) {
    if (!str || !str->isMutable()) return;
    // Only a to z change, by subtracting 32 ('a' is 97, 'A' is 65), so the length stays the same.
    for (char16_t& c : str->storage())
        if (c < 0x80 && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    str->refresh();
}

void CFStringLowercase(CFMutableStringRef str, const void*) {
    if (!str || !str->isMutable()) return;
    for (char16_t& c : str->storage()) c = unicode::FoldCase(c);
    str->refresh();
}

CFIndex CFStringGetLength(CFStringRef str) { return str ? str->length() : 0; }

UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx) {
    // An index out of range gives 0, which cannot be told apart from a stored U+0000.
    if (!str || idx < 0 || idx >= str->length()) return 0;
    return str->chars()[idx];
}

void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar* buffer) {
    // With an invalid range the buffer is left untouched.
    if (!str || !buffer || !Valid(range, str->length())) return;
    std::memcpy(buffer, str->chars() + range.location, static_cast<std::size_t>(range.length) * sizeof(UniChar));
}

// Converts whole characters until the range ends, the buffer is full or a character has no form in
// the encoding. The return value counts UTF-16 units consumed, while usedBufLen receives bytes. A
// null buffer measures the space needed and ignores maxBufLen.
CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
    CFIndex used = 0, converted = 0;
    if (str && Valid(range, str->length())) {
        // The view starts at the beginning of the string, so i stays an absolute index. It is cut
        // at the end of the range, so a surrogate pair split by that end is treated as a lone
        // surrogate.
        const std::u16string_view text = str->view().substr(0, range.location + range.length);
        if (isExternalRepresentation && encoding == kCFStringEncodingUTF16) {
            if (!buffer || maxBufLen >= 2) {
                if (buffer) buffer[0] = 0xFF, buffer[1] = 0xFE;
                // The mark counts toward the bytes used but not toward the units converted.
                used = 2;
            }
        }
        std::size_t i = static_cast<std::size_t>(range.location);
        while (i < text.size()) {
            int units;
            int size = EncodedSize(text, i, encoding, units);
            const bool lossy = size == 0;
            if (lossy) {
                // A loss byte of 0 means no substitution, so conversion stops here and the return
                // value shows how far it got.
                if (lossByte == 0) break;
                size = 1;
            }
            // A character is written whole or not at all: a 3-byte one with 2 bytes left ends the
            // loop.
            if (buffer && used + size > maxBufLen) break;
            if (buffer) {
                if (lossy)
                    buffer[used] = lossByte;
                else
                    Encode(text, i, units, encoding, buffer + used);
            }
            used += size;
            converted += units;
            i += units;
        }
    }
    if (usedBufLen) *usedBufLen = used;
    return converted;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!str || !buffer || bufferSize <= 0) return false;
    CFIndex used = 0;
    // One byte is held back for the terminator. The loss byte is 0, so an unconvertible character
    // leaves the count short and the call fails, as does a buffer that is too small.
    const CFIndex converted = CFStringGetBytes(str, CFRangeMake(0, str->length()), encoding, 0, false,
                                               reinterpret_cast<UInt8*>(buffer), bufferSize - 1, &used);
    if (converted != str->length()) {
        // On failure the partial output is hidden behind an empty string.
        buffer[0] = '\0';
        return false;
    }
    buffer[used] = '\0';
    return true;
}

// Null tells callers that no direct pointer is available, so they must copy with
// CFStringGetCString.
const char* CFStringGetCStringPtr(CFStringRef, CFStringEncoding) { return nullptr; }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    switch (encoding) {
    // Three bytes per unit is the worst case, since a surrogate pair needs 4 bytes for its two
    // units. Callers must add room for a terminator or byte order mark themselves.
    case kCFStringEncodingUTF8: return length * 3;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16BE:
    case kCFStringEncodingUTF16LE: return length * 2;
    default: return length;
    }
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
    if (!a || !b) return a == b ? kCFCompareEqualTo : (a ? kCFCompareGreaterThan : kCFCompareLessThan);
    return CompareViews(a->view(), b->view(), options);
}

CFComparisonResult CFStringCompareWithOptions(CFStringRef a, CFStringRef b, CFRange range,
                                              CFStringCompareFlags options) {
    // The range applies to a alone. If it is invalid, the comparison falls back to both whole
    // strings instead of failing.
    if (!a || !b || !Valid(range, a->length())) return CFStringCompare(a, b, options);
    return CompareViews(a->view().substr(range.location, range.length), b->view(), options);
}

Boolean CFStringHasPrefix(CFStringRef str, CFStringRef prefix) {
    // substr shortens the count when str is too short, so the views then simply differ. An empty
    // prefix matches.
    return str && prefix && str->view().substr(0, prefix->length()) == prefix->view();
}

Boolean CFStringHasSuffix(CFStringRef str, CFStringRef suffix) {
    // The length test must come first: a negative start would become a huge position and make
    // substr throw.
    return str && suffix && str->length() >= suffix->length() &&
           str->view().substr(str->length() - suffix->length()) == suffix->view();
}

CFRange CFStringFind(CFStringRef str, CFStringRef find, CFStringCompareFlags options) {
    const CFRange none = CFRangeMake(kCFNotFound, 0);
    // Besides deciding that an empty search text is not found, these checks keep the subtraction
    // for last from wrapping.
    if (!str || !find || find->length() == 0 || find->length() > str->length()) return none;
    const std::u16string_view s = str->view(), f = find->view();
    const bool fold = options & kCFCompareCaseInsensitive;
    const bool backwards = options & kCFCompareBackwards;
    const bool anchored = options & kCFCompareAnchored;
    const std::size_t last = s.size() - f.size();
    auto matchesAt = [&](std::size_t at) {
        for (std::size_t k = 0; k < f.size(); ++k)
            if (!EqualUnits(s[at + k], f[k], fold)) return false;
        return true;
    };
    // An anchored search tries a single position: the start, or the end when searching backwards.
    if (anchored)
        return matchesAt(backwards ? last : 0) ? CFRangeMake(static_cast<CFIndex>(backwards ? last : 0), find->length())
                                               : none;
    for (std::size_t n = 0; n <= last; ++n) {
        // Both directions share one loop. Finding "ab" in "abcab" has last = 3, so forwards tries
        // 0 first and backwards tries 3, and each matches at once.
        const std::size_t at = backwards ? last - n : n;
        if (matchesAt(at)) return CFRangeMake(static_cast<CFIndex>(at), find->length());
    }
    return none;
}

SInt32 CFStringGetIntValue(CFStringRef str) {
    const std::string text = NumberPrefix(str);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at 2^31 on each digit keeps long inputs from overflowing. The cap is one above
        // INT_MAX so that "-2147483648" still negates to exactly INT_MIN, while a positive value
        // that large returns INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<SInt32>(value);
}

double CFStringGetDoubleValue(CFStringRef str) {
    std::string text = NumberPrefix(str);
    const char* begin = text.data();
    // from_chars does not accept a leading plus sign, so it is skipped here.
    if (!text.empty() && text[0] == '+') ++begin;
    double value = 0;
    const auto result = std::from_chars(begin, text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond a double: infinity when too large, zero when too small, as the C library
        // answers (never a plain 0 for "1e999", which would read as a true value).
        static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
        // The C locale fixes the decimal point as a period whatever the user's settings. The
        // matched text is copied because strtod_l needs a terminator. The locale is created once
        // and kept for the life of the process.
        return c ? ::strtod_l(std::string(begin, result.ptr).c_str(), nullptr, c) : 0.0;
    }
    // Trailing text after a number is ignored, so "2.5x" gives 2.5, while text with no number
    // gives 0.
    return result.ec == std::errc() ? value : 0.0;
}

namespace kw::cf {

// A null string gives empty text, which Object::copyDescription relies on.
std::string ToUTF8(CFStringRef str) { return str ? unicode::EncodeUTF8(str->view()) : std::string(); }

CFStringRef CreateString(std::string_view utf8) {
    auto text = unicode::DecodeUTF8(utf8);
    // Text that fails to decode as UTF-8 gives null, so callers passing outside data must check
    // the result.
    return text ? Make(std::move(*text)) : nullptr;
}

// The units are copied without validation, so lone surrogates are kept.
CFStringRef CreateStringWithUTF16(std::u16string_view text) { return Make(std::u16string(text)); }

}  // namespace kw::cf
