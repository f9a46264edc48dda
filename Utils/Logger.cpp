/*
 * Sends log records to the system log and turns platform objects into text for them. The stream
 * operators build on one another: errors and UUIDs are first turned into a string, UUID bytes into
 * a UUID, and the string operator does the UTF-8 conversion. They write straight to the caller's
 * stream and keep no state.
 */
#include "Utils/Logger.h"

#include <cstdio>

#include "Utils/CFWrapper.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/log/asl.h"

namespace Trellum {

// The level is tested here as well as in Write, so direct callers are filtered too.
void Logger::Log(levels level, const char* facility, const char* message, const char* function, const char* file,
                 int line) {
    // A larger number is less severe: at the default level 3, error (3) passes and warning (4) is
    // dropped.
    if (currentLogLevel < level) return;
    aslmsg msg = asl_new(ASL_TYPE_MSG);
    if (facility) asl_set(msg, "Facility", facility);
    if (function) asl_set(msg, "Function", function);
    if (file) asl_set(msg, "File", file);
    if (line != -1) {
        char text[32];
        if (std::snprintf(text, sizeof text, "%d", line) > 0) asl_set(msg, "Line", text);
    }
    // Passing the message as an argument to "%s" keeps a '%' in it from being read as a format.
    asl_log(nullptr, msg, level, "%s", message ? message : "");
    asl_free(msg);
}

}  // namespace Trellum

std::ostream& operator<<(std::ostream& out, CFStringRef s) {
    if (!s) return out << "(null)";
    // Through a fixed buffer, so that a long string needs no allocation of its length;
    // a character that does not fit is left for the next pass.
    const CFIndex length = CFStringGetLength(s);
    // 600 ASCII characters take two passes, of 512 and 88. With three-byte characters a pass takes
    // 170 of them (510 bytes), and the next one waits.
    UInt8 buffer[512];
    for (CFIndex done = 0; done < length;) {
        CFIndex used = 0;
        const CFIndex converted = CFStringGetBytes(s, CFRangeMake(done, length - done), kCFStringEncodingUTF8, 0, false,
                                                   buffer, sizeof buffer, &used);
        // A character that has no UTF-8 form, such as a lone surrogate, converts nothing. Without
        // this exit the loop would never advance.
        if (converted == 0) break;
        out.write(reinterpret_cast<const char*>(buffer), used);
        done += converted;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, CFNumberRef n) {
    if (!n) return out << "(null)";
    // These three are shared constant objects, so comparing pointers identifies them before a
    // numeric value is read.
    if (n == kCFNumberPositiveInfinity) return out << "+Inf";
    if (n == kCFNumberNegativeInfinity) return out << "-Inf";
    if (n == kCFNumberNaN) return out << "NaN";
    if (CFNumberIsFloatType(n)) {
        double value;
        if (CFNumberGetValue(n, kCFNumberDoubleType, &value)) out << value;
    } else {
        SInt64 value;
        if (CFNumberGetValue(n, kCFNumberSInt64Type, &value)) out << value;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, CFURLRef u) {
    if (!u) return out << "(null)";
    CFStringRef text = CFURLGetString(u);
    if (CFStringHasPrefix(text, CFSTR("file:"))) {
        CFStringRef name = nullptr;
        if (LSCopyDisplayNameForURL(u, &name) == 0 && name) out << name;
        CFRelease(name);
        return out;
    }
    return out << text;
}

std::ostream& operator<<(std::ostream& out, CFErrorRef e) {
    if (!e) return out << "(null)";
    Trellum::CFWrapper<CFStringRef> description(CFErrorCopyDescription(e));
    if (description) out << description.get();
    return out;
}

std::ostream& operator<<(std::ostream& out, CFUUIDRef u) {
    if (!u) return out << "(null)";
    Trellum::CFWrapper<CFStringRef> text(CFUUIDCreateString(kCFAllocatorDefault, u));
    if (text) out << text.get();
    return out;
}

std::ostream& operator<<(std::ostream& out, CFUUIDBytes b) {
    Trellum::CFWrapper<CFUUIDRef> uuid(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, b));
    if (uuid) out << uuid.get();
    return out;
}
