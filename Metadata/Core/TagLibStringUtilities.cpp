/*
 * Carries text between TagLib and Core Foundation as UTF-8, keeping absent text apart from empty
 * text on the way.
 */
#include "Metadata/Core/TagLibStringUtilities.h"

#include <memory>

#include "Utils/Logger.h"

// TagLib's distinguished null string is deprecated but is how absence is told apart from
// an empty value.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace Trellum::Audio {

void AddStringToCFDictionary(CFMutableDictionaryRef d, CFStringRef key, TagLib::String value) {
    if (!d || !key || value.isNull()) return;
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value.toCString(true), kCFStringEncodingUTF8);
    // If no string can be made from the bytes, the dictionary keeps whatever it held for the key.
    if (!s) return;
    CFDictionarySetValue(d, key, s);
    CFRelease(s);
}

TagLib::String StringFromCFString(CFStringRef s) {
    if (!s) return TagLib::String::null;
    const CFRange range = CFRangeMake(0, CFStringGetLength(s));
    CFIndex count = 0;
    // This first pass has no buffer and only measures. The string's length would not do as a size:
    // "é" can be one UTF-16 unit but takes two bytes in UTF-8.
    CFStringGetBytes(s, range, kCFStringEncodingUTF8, 0, false, nullptr, 0, &count);
    auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(count) + 1);
    CFIndex used = 0;
    const CFIndex converted = CFStringGetBytes(s, range, kCFStringEncodingUTF8, 0, false,
                                               reinterpret_cast<UInt8*>(buffer.get()), count, &used);
    // Both sides count UTF-16 units, not bytes. A short conversion is only logged, and the part
    // that was converted is still returned.
    if (converted != CFStringGetLength(s)) {
        Trellum::Logger::Write(Trellum::Logger::warning, "org.velmor.Vantrel", [&](std::ostream& out) {
            out << "CFStringGetBytes failed: converted " << converted << " of " << CFStringGetLength(s)
                << " characters";
        });
    }
    buffer[static_cast<std::size_t>(used)] = '\0';
    return TagLib::String(buffer.get(), TagLib::String::UTF8);
}

}  // namespace Trellum::Audio
