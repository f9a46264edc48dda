// printf-style formatting of strings with the object conversion %@.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/corefoundation/CFString.h"
#include "platform/corefoundation/Unicode.h"

using namespace kw::cf;

namespace {

// Declared apart from its definition because GCC accepts the attribute in this position only on a
// declaration.
std::u16string FromPrintf(const char* spec, ...) __attribute__((format(printf, 1, 2)));
std::u16string FromPrintf(const char* spec, ...) {
    char small[128];
    va_list args;
    va_start(args, spec);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over the arguments needs a copy taken
    // beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, spec, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        va_end(again);
        return {};
    }
    // n leaves out the terminating null, so 127 characters still fit the 128-byte buffer while 128
    // do not.
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        // One extra byte makes room for the null that vsnprintf writes; the second resize cuts it
        // off again.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), spec, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return unicode::DecodeUTF8Lenient(out);
}

// Pads an object's description to the field width ('-' pads on the right).
void AppendPadded(std::u16string& out, std::u16string_view text, int width, bool left) {
    // Counts UTF-16 units: width 5 with "ab" gives 3 spaces. The comparison comes first because
    // the subtraction is unsigned and would wrap for text longer than the width.
    const std::size_t pad = width > 0 && static_cast<std::size_t>(width) > text.size() ? width - text.size() : 0;
    if (!left) out.append(pad, u' ');
    out.append(text);
    if (left) out.append(pad, u' ');
}

}  // namespace

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...) {
    va_list args;
    va_start(args, format);
    CFStringRef result = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
    va_end(args);
    return result;
}

// Walks the format once, copying plain text and rebuilding each conversion as a narrow printf
// spec. Numbers, %c, %s and %p go through FromPrintf, while %@, %C and %S are padded here. The
// allocator and format options are ignored, and a null format gives null.
CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format,
                                                 va_list arguments) {
    if (!format) return nullptr;
    va_list args;
    // Reading from a copy leaves the caller's list at its original position.
    va_copy(args, arguments);
    const std::u16string_view f = format->view();
    std::u16string out;
    out.reserve(f.size() + 16);
    std::size_t i = 0;
    while (i < f.size()) {
        if (f[i] != u'%') {
            out.push_back(f[i++]);
            continue;
        }
        // Remembers where the conversion begins, so that an incomplete or unknown one can be
        // copied out as it was written.
        const std::size_t start = i++;
        // Collects flags, width and precision. Length modifiers stay out, because the numeric
        // cases append the one that fits the type they pass.
        std::string spec = "%";
        // Flags.
        bool left = false;
        // Units from 0x80 up are replaced by 1, which is not a flag; plain narrowing would turn
        // U+012D into '-'.
        while (i < f.size() && std::strchr("-+ #0'", static_cast<char>(f[i] < 0x80 ? f[i] : 1))) {
            if (f[i] == u'-') left = true;
            // The grouping flag is accepted but dropped, so digits are not grouped.
            if (f[i] != u'\'') spec.push_back(static_cast<char>(f[i]));
            ++i;
        }
        // Width and precision.
        int width = 0;
        if (i < f.size() && f[i] == u'*') {
            width = va_arg(args, int);
            // As in printf, a negative '*' width means left alignment. An argument of -8 yields
            // the spec "%-8"; the '-' is inserted only if the format did not already have one.
            if (width < 0) left = true, width = -width;
            spec += std::to_string(width);
            if (left && spec.find('-') == std::string::npos) spec.insert(1, "-");
            ++i;
        } else {
            // A leading zero was already taken as a flag, so "%05d" arrives here with just the 5.
            // The width is kept both as a number for AppendPadded and as text for printf.
            while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') {
                width = width * 10 + (f[i] - u'0');
                spec.push_back(static_cast<char>(f[i++]));
            }
        }
        // The precision goes into the spec alone, so conversions that use AppendPadded ignore it:
        // "%.3@" prints the whole description.
        if (i < f.size() && f[i] == u'.') {
            spec.push_back('.');
            ++i;
            if (i < f.size() && f[i] == u'*') {
                spec += std::to_string(va_arg(args, int));
                ++i;
            } else {
                while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') spec.push_back(static_cast<char>(f[i++]));
            }
        }
        // Length modifiers.
        enum { kInt, kChar, kShort, kLong, kLongLong, kSize, kPtrdiff, kIntmax, kLongDouble } length = kInt;
        // Repeated letters build on the previous state: "h" gives kShort and "hh" kChar, "l" gives
        // kLong and "ll" kLongLong.
        while (i < f.size()) {
            const char16_t c = f[i];
            if (c == u'h')
                length = length == kShort ? kChar : kShort;
            else if (c == u'l')
                length = length == kLong ? kLongLong : kLong;
            else if (c == u'q')
                length = kLongLong;
            else if (c == u'L')
                length = kLongDouble;
            else if (c == u'z')
                length = kSize;
            else if (c == u't')
                length = kPtrdiff;
            else if (c == u'j')
                length = kIntmax;
            else
                break;
            ++i;
        }
        // The format ended before a conversion letter, so the text is kept: "100%" comes out
        // unchanged.
        if (i >= f.size()) {
            out.append(f.substr(start));
            break;
        }
        const char16_t conv = f[i++];
        switch (conv) {
        case u'%': out.push_back(u'%'); break;
        case u'@': {
            // The description of any object may be printed here; a null pointer is handled apart
            // and prints "(null)", padded like other text.
            const void* obj = va_arg(args, const void*);
            if (!obj) {
                AppendPadded(out, u"(null)", width, left);
            } else {
                CFStringRef description = CFCopyDescription(obj);
                AppendPadded(out, description ? description->view() : std::u16string_view(), width, left);
                CFRelease(description);
            }
            break;
        }
        case u'd':
        case u'i':
        case u'D':
        case u'o':
        case u'u':
        case u'x':
        case u'X':
        case u'O':
        case u'U': {
            const bool isSigned = conv == u'd' || conv == u'i' || conv == u'D';
            char c = static_cast<char>(conv);
            // The capital forms are long versions of d, o and u. Adding 32 gives the lower-case
            // ASCII letter, as in 'D' (68) to 'd' (100), and an explicit length modifier still
            // takes precedence.
            if (conv == u'D' || conv == u'O' || conv == u'U') {
                c = static_cast<char>(conv + 32);
                if (length == kInt) length = kLong;
            }
            std::string s = spec;
            if (isSigned) {
                long long v;
                // Each argument must be read with the type it was passed as, or the later ones
                // would be misread. Narrow types arrive promoted to int and are cut back here:
                // %hhd with 300 prints 44.
                switch (length) {
                case kChar: v = static_cast<signed char>(va_arg(args, int)); break;
                case kShort: v = static_cast<short>(va_arg(args, int)); break;
                case kLong: v = va_arg(args, long); break;
                case kLongLong:
                case kIntmax: v = va_arg(args, long long); break;
                case kSize:
                case kPtrdiff: v = va_arg(args, std::ptrdiff_t); break;
                default: v = va_arg(args, int); break;
                }
                // The value has been widened to long long, so "ll" is right whatever the format's
                // own modifier was.
                out += FromPrintf((s + "ll" + c).c_str(), v);
            } else {
                unsigned long long v;
                // Reading at the original width before widening keeps the digits right: %x with -1
                // prints ffffffff, not sixteen f's.
                switch (length) {
                case kChar: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
                case kShort: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
                case kLong: v = va_arg(args, unsigned long); break;
                case kLongLong:
                case kIntmax: v = va_arg(args, unsigned long long); break;
                case kSize:
                case kPtrdiff: v = va_arg(args, std::size_t); break;
                default: v = va_arg(args, unsigned); break;
                }
                out += FromPrintf((s + "ll" + c).c_str(), v);
            }
            break;
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            // Other length modifiers have no effect, so %lf equals %f; a float argument arrives as
            // a double anyway. Only L changes the argument's type, so it is put back into the
            // spec.
            const std::string s = spec + static_cast<char>(conv);
            if (length == kLongDouble)
                out += FromPrintf((spec + "L" + static_cast<char>(conv)).c_str(), va_arg(args, long double));
            else
                out += FromPrintf(s.c_str(), va_arg(args, double));
            break;
        }
        case u'c': out += FromPrintf((spec + "c").c_str(), va_arg(args, int)); break;
        case u'C': {
            // Takes one UTF-16 unit, which varargs promotion passes as an integer.
            const char16_t c = static_cast<char16_t>(va_arg(args, unsigned));
            AppendPadded(out, std::u16string_view(&c, 1), width, left);
            break;
        }
        case u's': {
            // Null is caught here because passing it to printf's %s is undefined.
            const char* s = va_arg(args, const char*);
            if (!s)
                AppendPadded(out, u"(null)", width, left);
            else
                out += FromPrintf((spec + "s").c_str(), s);
            break;
        }
        case u'S': {
            // Expects UTF-16 text ending in a zero unit; the length is counted first because the
            // view needs it.
            const UniChar* s = va_arg(args, const UniChar*);
            if (!s) {
                AppendPadded(out, u"(null)", width, left);
            } else {
                std::size_t n = 0;
                while (s[n]) ++n;
                AppendPadded(out, std::u16string_view(s, n), width, left);
            }
            break;
        }
        case u'p': out += FromPrintf((spec + "p").c_str(), va_arg(args, void*)); break;
        default:
            // Unknown conversion: keep the text and stop reading arguments, so that a
            // malformed format never consumes arguments that were not passed.
            out.append(f.substr(start));
            // The break below leaves only the switch; moving i to the end is what stops the loop.
            i = f.size();
            break;
        }
    }
    va_end(args);
    return CreateStringWithUTF16(out);
}
