/*
 * Sends a log line to one of several places: a living capture takes it and nothing else sees it;
 * otherwise it goes to syslog whatever its level and, if the threshold lets it through, on to the
 * host's handler or to standard error. The printf-style calls build the finished line first and
 * then take the same path. Captures form a stack linked through previous_, with its top guarded by
 * captureMutex; the handler has a lock of its own.
 */
#include "platform/foundation/log.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace kw {

namespace {

std::mutex captureMutex;
LogCapture* capture = nullptr;

// readlink adds no terminator, so the string is built from the returned length. A path without a
// slash is kept whole, because npos + 1 wraps to 0.
std::string programName() {
    char buffer[256];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "kw";
    std::string path(buffer, size_t(n));
    return path.substr(path.rfind('/') + 1);
}

std::mutex handlerMutex;
std::shared_ptr<const std::function<void(const std::string&)>> handler;  // guarded by handlerMutex

LogLevel threshold() {
    // Read from the environment once, by the first line that gets this far; later changes of the
    // variable have no effect.
    static const LogLevel level = [] {
        const char* name = std::getenv("KW_LOG_LEVEL");
        if (!name) return LogLevel::Notice;
        if (std::strcmp(name, "error") == 0) return LogLevel::Error;
        if (std::strcmp(name, "info") == 0) return LogLevel::Info;
        if (std::strcmp(name, "debug") == 0) return LogLevel::Debug;
        return LogLevel::Notice;
    }();
    return level;
}

std::string formatted(const char* format, va_list args) {
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // pass that writes.
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
    return line;
}

}  // namespace

void setLogHandler(std::function<void(const std::string& line)> newHandler) {
    std::lock_guard lock(handlerMutex);
    handler =
        newHandler ? std::make_shared<const std::function<void(const std::string&)>>(std::move(newHandler)) : nullptr;
}

void logLine(const std::string& line) { logLine(LogLevel::Notice, line); }

void logLine(LogLevel level, const std::string& line) {
    {
        std::lock_guard lock(captureMutex);
        if (capture) {
            capture->add(line);
            return;
        }
    }
    syslog(int(level), "%s", line.c_str());
    // Larger values matter less: with the default Notice (5), Info (6) stops here and Error (3)
    // goes on.
    if (level > threshold()) return;
    // The handler is copied out and called without the lock, so it may call setLogHandler()
    // itself, and one replaced meanwhile lives until this call returns.
    std::shared_ptr<const std::function<void(const std::string&)>> host;
    {
        std::lock_guard lock(handlerMutex);
        host = handler;
    }
    if (host) {
        (*host)(line);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    static const std::string program = programName();
    // One write per line keeps lines of several threads apart.
    std::fprintf(stderr, "%s.%03ld %s[%d:%ld] %s\n", stamp, now.tv_nsec / 1000000, program.c_str(), int(getpid()),
                 long(syscall(SYS_gettid)), line.c_str());
}

void logFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = formatted(format, args);
    va_end(args);
    logLine(LogLevel::Notice, line);
}

void logFormatAt(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = formatted(format, args);
    va_end(args);
    logLine(level, line);
}

LogCapture::LogCapture() {
    std::lock_guard lock(captureMutex);
    previous_ = capture;
    capture = this;
}

LogCapture::~LogCapture() {
    // Waits for a logLine() that is storing into this object, since that call holds captureMutex
    // through add().
    std::lock_guard lock(captureMutex);
    if (capture == this) capture = previous_;
}

void LogCapture::add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace kw
