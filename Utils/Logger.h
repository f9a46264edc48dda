#pragma once
// The metadata library's log: records with a level, a message and the keys "Facility",
// "Function", "File" and "Line", sent to the system log. A record above the current level
// is dropped before its message is built: call sites use Logger::Write, whose message
// builder runs only when the level passes.

#include <cstdint>
#include <ostream>
#include <source_location>
#include <sstream>

#include "platform/corefoundation/CoreFoundation.h"

namespace Trellum {

// Where a record comes from: std::source_location where the compiler offers it; the compiler's
// own built-ins where it does not (clang 14, which builds the fuzz harnesses).
#if defined(__cpp_lib_source_location)
using LogCallSite = std::source_location;
#else
struct LogCallSite {
    static constexpr LogCallSite current(const char* function = __builtin_FUNCTION(),
                                         const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return LogCallSite{function, file, line};
    }
    constexpr const char* function_name() const { return function_; }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }
    const char* function_;
    const char* file_;
    unsigned line_;
};
#endif

class Logger final {
public:
    // The system log's severities.
    enum levels : int {
        emergency = 0,
        alert = 1,
        critical = 2,
        error = 3,
        warning = 4,
        notice = 5,
        info = 6,
        debug = 7,
    };

    // The highest level written. The library never changes it.
    static inline std::int32_t currentLogLevel = 3;

    // Writes one record. facility, function and file may be null and line may be -1: the
    // key is then left out. The message is taken as it stands ('%' included).
    static void Log(levels level, const char* facility, const char* message, const char* function, const char* file,
                    int line);

    // The call-site pattern: test the level, and only then build the message with
    // build(std::ostream &) and log it with the calling function, file and line.
    template <class Build>
    static void Write(levels level, const char* facility, Build&& build, LogCallSite where = LogCallSite::current()) {
        if (currentLogLevel < level) return;
        std::ostringstream message;
        build(static_cast<std::ostream&>(message));
        Log(level, facility, message.str().c_str(), where.function_name(), where.file_name(),
            static_cast<int>(where.line()));
    }

    Logger() = delete;
};

}  // namespace Trellum

// Text of platform objects in log messages. Null objects write "(null)"; a platform call
// that fails writes nothing for its object.
std::ostream& operator<<(std::ostream& out, CFStringRef s);
std::ostream& operator<<(std::ostream& out, CFNumberRef n);
std::ostream& operator<<(std::ostream& out, CFURLRef u);
std::ostream& operator<<(std::ostream& out, CFErrorRef e);
std::ostream& operator<<(std::ostream& out, CFUUIDRef u);
std::ostream& operator<<(std::ostream& out, CFUUIDBytes b);
