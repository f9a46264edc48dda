#include "tools/kwplay/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace kw::play {

namespace {

int columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return 80;
}

// The line cut to fit `width` characters (UTF-8 aware), so that it never wraps.
std::string fitted(const std::string& line, int width) {
    int characters = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (++characters > width) return line.substr(0, i);
    }
    return line;
}

}  // namespace

Terminal::~Terminal() { stop(); }

void Terminal::start(bool statusWanted) {
    interactive_ = statusWanted && isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    if (!interactive_ || tcgetattr(STDIN_FILENO, &saved_) != 0) {
        interactive_ = false;
        return;
    }
    // Keys as they are pressed, not echoed, and reads that never wait.
    termios raw = saved_;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    rawMode_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

void Terminal::stop() {
    std::lock_guard lock(mutex_);
    clearStatusLocked();
    status_.clear();
    if (rawMode_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    rawMode_ = false;
    interactive_ = false;
}

void Terminal::report(const std::string& line) {
    std::lock_guard lock(mutex_);
    clearStatusLocked();
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    drawStatusLocked();
}

void Terminal::message(const std::string& line) {
    std::lock_guard lock(mutex_);
    clearStatusLocked();
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
    drawStatusLocked();
}

void Terminal::status(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!interactive_) return;
    status_ = line;
    drawStatusLocked();
}

void Terminal::clearStatusLocked() {
    if (!statusShown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    statusShown_ = false;
}

void Terminal::drawStatusLocked() {
    if (!interactive_ || status_.empty()) return;
    std::fputs(("\r\033[K" + fitted(status_, columns() - 1)).c_str(), stderr);
    std::fflush(stderr);
    statusShown_ = true;
}

Key Terminal::readKey() {
    if (!rawMode_) return Key::None;
    char buffer[64];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) pending_.append(buffer, size_t(count));
    while (!pending_.empty()) {
        const char first = pending_[0];
        if (first == '\033') {
            // Arrow keys: ESC [ C (right) and ESC [ D (left); other sequences are skipped.
            if (pending_.size() < 3) {
                if (count > 0) return Key::None;  // the rest may follow
                pending_.clear();
                return Key::None;
            }
            const char final = pending_[2];
            pending_.erase(0, 3);
            if (final == 'C') return Key::SeekForward;
            if (final == 'D') return Key::SeekBack;
            continue;
        }
        pending_.erase(0, 1);
        switch (first) {
        case ' ': return Key::PlayPause;
        case 'q':
        case 'Q': return Key::Quit;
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

std::string Terminal::clock(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const long total = long(seconds);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace kw::play
