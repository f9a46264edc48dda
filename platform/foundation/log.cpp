#include "platform/foundation/log.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace kw {

namespace {

std::mutex captureMutex;
LogCapture* capture = nullptr;

std::string programName() {
    char buffer[256];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "kw";
    std::string path(buffer, size_t(n));
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

void logLine(const std::string& line) {
    {
        std::lock_guard lock(captureMutex);
        if (capture) {
            capture->add(line);
            return;
        }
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
    syslog(LOG_NOTICE, "%s", line.c_str());
}

void logFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
    va_end(args);
    logLine(line);
}

LogCapture::LogCapture() {
    std::lock_guard lock(captureMutex);
    previous_ = capture;
    capture = this;
}

LogCapture::~LogCapture() {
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
