// Plain system-log lines: one line per call, to syslog at the line's level and, from the
// threshold up, to standard error (with time and process). Tests capture the lines instead.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kw {

// How much a line matters to whoever runs the program. Lines below the threshold go to syslog
// only: KW_LOG_LEVEL=error|notice|info|debug sets it, notice by default.
enum class LogLevel { Error = 3, Notice = 5, Info = 6, Debug = 7 };

// A line at notice level.
void logLine(const std::string& line);
void logFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(LogLevel level, const std::string& line);
void logFormatAt(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A host that owns its terminal (a status line kept in place) takes the lines meant for standard
// error, without time and process, and prints them where they do not break into its own output.
// An empty handler gives them back to standard error. The handler may be called on any thread.
void setLogHandler(std::function<void(const std::string& line)> handler);

// While alive, every line goes to this object instead of standard error and syslog.
// One capture at a time; captures nest (the inner one wins until it ends).
class LogCapture final {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;  // a line holding `text`

private:
    friend void logLine(LogLevel level, const std::string& line);
    void add(const std::string& line);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogCapture* previous_;
};

}  // namespace kw
