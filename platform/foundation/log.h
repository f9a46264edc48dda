// Plain system-log lines: one line per call, to standard error (with time and process) and to
// syslog. Tests capture the lines instead.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kw {

void logLine(const std::string& line);
void logFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
    friend void logLine(const std::string& line);
    void add(const std::string& line);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogCapture* previous_;
};

}  // namespace kw
