/*
 * Converts between byte strings and UTF-16 and folds case for comparisons. Both UTF-8 decoders
 * step through the input with the same sequence decoder and append with the same
 * surrogate-splitting helper. They part only on a malformed sequence: the strict one returns no
 * result at all, the lenient one consumes a single byte and goes on. No state is kept between
 * calls.
 */
#include "platform/corefoundation/Unicode.h"

namespace kw::cf::unicode {
namespace {

// Needs cp to be at most 0x10FFFF. U+1F600 leaves 0xF600 after the subtraction, giving the pair
// D83D DE00.
void AppendCodePoint(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one sequence at bytes[i]; gives its length, or 0 when it is malformed.
std::size_t DecodeOne(std::string_view bytes, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    // Smallest code point that needs n bytes; C0 80 decodes to 0, below 0x80, and is rejected as
    // overlong.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to bytes[i + n - 1].
    if (i + n > bytes.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Four bytes can carry values up to 0x1FFFFF, hence the upper bound; ED A0 80 yields 0xD800, a
    // surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::optional<std::u16string> DecodeUTF8(std::string_view bytes) {
    std::u16string out;
    // Enough for any input: no sequence yields more units than it has bytes.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t n = DecodeOne(bytes, i, cp);
        if (n == 0) return std::nullopt;
        AppendCodePoint(out, cp);
        i += n;
    }
    return out;
}

std::u16string DecodeUTF8Lenient(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        std::size_t n = DecodeOne(bytes, i, cp);
        if (n == 0) {
            // Only the lead byte is consumed, so C3 28 gives U+00C3 and then an ordinary "(".
            cp = static_cast<unsigned char>(bytes[i]);
            n = 1;
        }
        AppendCodePoint(out, cp);
        i += n;
    }
    return out;
}

std::u16string DecodeLatin1(std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    // Without the unsigned cast, a signed char 0xE9 would widen to 0xFFE9.
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return out;
}

std::string EncodeUTF8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

UniChar FoldCase(UniChar c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<UniChar>(c + 32) : c;
    // 0xD7 is the multiplication sign; adding 32 would turn it into the division sign.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))  // Latin-1 capitals
        return static_cast<UniChar>(c + 32);
    if (c >= 0x100 && c <= 0x17F) {  // Latin Extended-A: pairs, with two runs offset by one
        // In these runs the capital is odd: 0x139 becomes 0x13A, while 0x13A stays.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? static_cast<UniChar>(c + 1) : c;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? c : static_cast<UniChar>(c + 1);
    }
    // 0x3A2 is unassigned, and adding 32 would produce final sigma.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)  // Greek capitals
        return static_cast<UniChar>(c + 32);
    if (c >= 0x410 && c <= 0x42F)  // Cyrillic capitals
        return static_cast<UniChar>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<UniChar>(c + 80);
    return c;
}

}  // namespace kw::cf::unicode
