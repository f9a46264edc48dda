/*
 * Converts between TagLib strings, Core Foundation strings and numbers for the tag readers and
 * writers. The functions share no state and can be called in any order.
 */
#include "Metadata/TagMappings/TagMappingSupport.h"

#include "Metadata/Core/TagLibStringUtilities.h"
#include "Utils/Logger.h"

#include <cstdio>
#include <vector>

namespace Trellum::Audio::TagMapping {

void AddTextIfPresent(CFMutableDictionaryRef dictionary, CFStringRef key, const TagLib::String& value) {
    if (!value.isEmpty()) Trellum::Audio::AddStringToCFDictionary(dictionary, key, value);
}

std::optional<int> WholeInteger(const TagLib::String& text) {
    const std::string s = text.to8Bit(true);
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    // Catches both the empty text and a lone "-".
    if (i == s.size()) return std::nullopt;
    long long value = 0;
    for (size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
        value = value * 10 + (s[j] - '0');
        // Checked after each digit, so a long run of digits cannot overflow the sum. The bound is
        // one above the largest int to let "-2147483648" through.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (i) value = -value;
    // Without a minus sign 2147483648 passed the loop's bound, so it is refused here.
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<int>(value);
}

CFStringRef CreateString(const TagLib::String& text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.toCString(true), kCFStringEncodingUTF8);
}

TagLib::String NumberText(CFNumberRef number) {
    if (!number) return TagLib::String();
    CFStringRef text = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("%@"), number);
    if (!text) return TagLib::String();
    TagLib::String result = Trellum::Audio::StringFromCFString(text);
    // The formatted string is owned here and may go only once its text has been converted.
    CFRelease(text);
    return result;
}

TagLib::String FormatDouble(CFNumberRef number, const char* format) {
    double value = 0;
    CFNumberGetValue(number, kCFNumberDoubleType, &value);
    char buffer[64];
    // snprintf cuts longer output to 63 characters plus the terminator, so the buffer cannot
    // overrun.
    std::snprintf(buffer, sizeof buffer, format ? format : "%f", value);
    return TagLib::String(buffer, TagLib::String::UTF8);
}

std::optional<std::string> AsciiKey(CFStringRef key) {
    // The extra byte holds the terminator that CFStringGetCString writes; without it a key of full
    // length would fail.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(key), kCFStringEncodingASCII) + 1;
    std::vector<char> buffer(static_cast<size_t>(size));
    if (!CFStringGetCString(key, buffer.data(), size, kCFStringEncodingASCII)) {
        if (Logger::currentLogLevel >= Logger::error)
            Logger::Log(Logger::error, "org.velmor.Vantrel", "CFStringGetCString failed", __PRETTY_FUNCTION__, __FILE__,
                        __LINE__);
        return std::nullopt;
    }
    return std::string(buffer.data());
}

}  // namespace Trellum::Audio::TagMapping
