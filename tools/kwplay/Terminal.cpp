#include "tools/kwplay/Terminal.h"

#include "platform/dispatch/dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace kw::play {

namespace {

// What the signal handlers need: plain values, read there without locks.
termios gSaved{};                      // the terminal as the shell handed it over
std::atomic<bool> gRaw{false};         // keys mode in force (gSaved holds what to give back)
std::atomic<bool> gStatusLine{false};  // a status line may stand on standard error
std::atomic<int> gWake{-1};            // the key reader's wake-up pipe
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gCrashActions[sizeof kCrashSignals / sizeof kCrashSignals[0]];

void writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= size_t(n);
    }
}

// Async-signal-safe: gives the terminal back and clears the status line.
void giveBack() {
    if (gRaw.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    if (gStatusLine) writeAll(STDERR_FILENO, "\r\033[K", 4);
}

extern "C" void onStopKey(int) {
    const int saved = errno;
    giveBack();
    // Stopped as the key would have stopped kwplay (the signal, blocked while this runs, is
    // taken with the default action as soon as this returns); SIGCONT sets this handler again.
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    errno = saved;
}

extern "C" void onContinue(int);

void catchStopKey() {
    struct sigaction action {};
    action.sa_handler = onStopKey;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
}

extern "C" void onContinue(int) {
    const int saved = errno;
    catchStopKey();
    if (const int fd = gWake; fd >= 0) writeAll(fd, "c", 1);
    errno = saved;
}

extern "C" void onCrash(int signal) {
    giveBack();
    for (size_t i = 0; i < std::size(kCrashSignals); ++i)
        if (kCrashSignals[i] == signal) sigaction(signal, &gCrashActions[i], nullptr);
    // Delivered again once this returns, to whoever handled it before (the default: a core).
    raise(signal);
}

bool foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Keys as they are pressed, not echoed; Ctrl-C and Ctrl-Z still signal.
void takeKeys() {
    if (gRaw) return;
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0) return;
    // What the shell set while kwplay was stopped is what it gets back next time.
    if (now.c_lflag & ICANON) gSaved = now;
    termios raw = gSaved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) gRaw = true;
}

int columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    if (const char* text = std::getenv("COLUMNS"); text && std::atoi(text) > 1) return std::atoi(text);
    return 80;
}

// The code point at `at` (moved past it); U+FFFD for a byte that does not start valid UTF-8.
char32_t decode(const std::string& text, size_t& at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    const size_t extra = first < 0x80 ? 0 : (first >> 5) == 6 ? 1 : (first >> 4) == 14 ? 2 : (first >> 3) == 30 ? 3 : 9;
    if (extra == 9 || at + extra >= text.size() + (extra == 0 ? 1 : 0)) {
        ++at;
        return 0xFFFD;
    }
    char32_t code = extra == 0 ? first : first & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        code = (code << 6) | (byte(at + k) & 0x3F);
    }
    at += extra + 1;
    return code;
}

int width(char32_t code) {
    const int w = ::wcwidth(wchar_t(code));
    // Unknown to the locale: one column, as terminals mostly draw it.
    return w < 0 ? 1 : w;
}

}  // namespace

Key nextKey(const std::string& bytes, size_t& at, bool final) {
    while (at < bytes.size()) {
        const char first = bytes[at];
        if (first == '\033') {
            // Arrows: ESC [ A..D, or ESC O A..D in the terminal's application mode; other
            // sequences (and a lone escape) are skipped.
            if (at + 1 >= bytes.size() || ((bytes[at + 1] == '[' || bytes[at + 1] == 'O') && at + 2 >= bytes.size())) {
                if (!final) return Key::None;
                at = bytes.size();
                return Key::None;
            }
            if (bytes[at + 1] != '[' && bytes[at + 1] != 'O') {
                at += 1;
                continue;
            }
            // Parameters then one final byte (@ to ~).
            size_t end = at + 2;
            while (end < bytes.size() && (bytes[end] < '@' || bytes[end] > '~')) ++end;
            if (end >= bytes.size()) {
                if (final) at = bytes.size();
                return Key::None;
            }
            const char code = bytes[end];
            at = end + 1;
            switch (code) {
            case 'A': return Key::SeekForwardLong;
            case 'B': return Key::SeekBackLong;
            case 'C': return Key::SeekForward;
            case 'D': return Key::SeekBack;
            default: continue;
            }
        }
        ++at;
        switch (first) {
        case ' ':
        case 'p': return Key::PlayPause;
        case 'q':
        case 'Q': return Key::Quit;
        case '>': return Key::NextTrack;
        case '<': return Key::PreviousTrack;
        case '+':
        case '=': return Key::VolumeUp;
        case '-':
        case '_': return Key::VolumeDown;
        case 'm':
        case 'M': return Key::Mute;
        case 'e':
        case 'E': return Key::Equaliser;
        default: break;
        }
    }
    return Key::None;
}

int displayWidth(const std::string& text) {
    int total = 0;
    for (size_t at = 0; at < text.size();) total += width(decode(text, at));
    return total;
}

std::string fitted(const std::string& text, int columns) {
    if (displayWidth(text) <= columns) return text;
    if (columns <= 0) return {};
    // Room for the ellipsis; a wide character that would cross the edge is left out whole.
    int used = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t next = at;
        const int w = width(decode(text, next));
        if (used + w > columns - 1) break;
        used += w;
        at = next;
    }
    return text.substr(0, at) + "\u2026";
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const char32_t code = decode(text, at);
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0))
            out += '?';
        else if (code == 0xFFFD && !(at - start == 3 && text.compare(start, 3, "\uFFFD") == 0))
            out += "\uFFFD";
        else
            out.append(text, start, at - start);
    }
    return out;
}

Terminal::~Terminal() { stop(); }

void Terminal::start(bool keys, bool status, std::function<void(Key)> onKey) {
    status_ = status && isatty(STDERR_FILENO);
    keys_ = keys && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &gSaved) == 0;
    gStatusLine = status_;
    if (!keys_ && !status_) return;
    if (keys_) {
        onKey_ = std::move(onKey);
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            keys_ = false;
        } else {
            gWake = wake_[1];
            catchStopKey();
            struct sigaction action {};
            action.sa_handler = onContinue;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(SIGCONT, &action, nullptr);
            if (foreground()) takeKeys();
            reader_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "kwplay-keys");
                readKeys();
            });
        }
    }
    struct sigaction crash {};
    crash.sa_handler = onCrash;
    sigemptyset(&crash.sa_mask);
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &crash, &gCrashActions[i]);
}

void Terminal::stop() {
    if (reader_.joinable()) {
        writeAll(wake_[1], "q", 1);
        reader_.join();
    }
    std::lock_guard lock(mutex_);
    if (keys_ || status_) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        if (keys_) {
            sigaction(SIGTSTP, &action, nullptr);
            sigaction(SIGCONT, &action, nullptr);
        }
        for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &gCrashActions[i], nullptr);
    }
    clearStatusLocked();
    if (gRaw.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    gWake = -1;
    gStatusLine = false;
    for (int& fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    keys_ = status_ = false;
    statusText_.clear();
}

void Terminal::readKeys() {
    std::string pending;
    bool input = true;
    for (;;) {
        const bool front = foreground();
        // Continued in the foreground (fg), or started in the background and brought forward.
        if (front && !gRaw) takeKeys();
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {front && input ? STDIN_FILENO : -1, POLLIN, 0}};
        // A lone escape is a key of its own once nothing follows it soon; in the background
        // kwplay looks again now and then whether it is in front.
        const int timeout = !pending.empty() ? 50 : front ? -1 : 500;
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char bytes[16];
            const ssize_t n = read(wake_[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == 'q') return;
                if (bytes[i] == 'c') {
                    std::lock_guard lock(mutex_);
                    drawStatusLocked(true);
                }
            }
        }
        const bool timedOut = ready == 0;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char bytes[64];
            const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
            if (n > 0)
                pending.append(bytes, size_t(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                input = false;  // the terminal is gone
        }
        size_t at = 0;
        for (Key key; (key = nextKey(pending, at, timedOut)) != Key::None;)
            dispatch_async(dispatch_get_main_queue(), [onKey = onKey_, key] { onKey(key); });
        pending.erase(0, at);
    }
}

void Terminal::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    clearStatusLocked();
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
    drawStatusLocked(true);
}

void Terminal::message(const std::string& text) {
    std::lock_guard lock(mutex_);
    clearStatusLocked();
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
    drawStatusLocked(true);
}

void Terminal::status(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!status_) return;
    statusText_ = text;
    drawStatusLocked(false);
}

void Terminal::clearStatusLocked() {
    if (!statusShown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    statusShown_ = false;
}

void Terminal::drawStatusLocked(bool force) {
    if (!status_ || statusText_.empty()) return;
    // One column short of the edge: a line that fills it would leave the cursor on the next.
    const std::string text = fitted(statusText_, columns() - 1);
    if (!force && statusShown_ && text == drawn_) return;
    std::fputs(("\r" + text + "\033[K").c_str(), stderr);
    std::fflush(stderr);
    drawn_ = text;
    statusShown_ = true;
}

std::string Terminal::clock(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const long total = long(std::min(seconds, double(LONG_MAX / 2)));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace kw::play
