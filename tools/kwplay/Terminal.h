// kwplay's terminal: report lines on standard output, messages on standard error, and, when a
// person is at a terminal, one status line kept up to date in place (on standard error, so that
// the reports stay clean when standard output goes elsewhere) and the keys they press.
//
// Threads: report() and message() may be called from any thread (some engine reports come
// from the library's threads); the rest from the main thread.
#pragma once

#include <mutex>
#include <string>
#include <termios.h>

namespace kw::play {

enum class Key { None, PlayPause, Quit, SeekBack, SeekForward, VolumeUp, VolumeDown, Mute, Equaliser };

class Terminal {
public:
    ~Terminal();

    // Takes the keys and shows the status line when `statusWanted` and both standard input and
    // standard error are terminals.
    void start(bool statusWanted);
    // Clears the status line and gives the terminal back as it was.
    void stop();
    bool interactive() const { return interactive_; }

    // One line on standard output (or standard error), the status line drawn again below it.
    void report(const std::string& line);
    void message(const std::string& line);
    // Replaces the status line.
    void status(const std::string& line);
    // The next key pressed, without waiting; None when there is none.
    Key readKey();

    // "1:05", or "1:02:05" from an hour on.
    static std::string clock(double seconds);

private:
    void clearStatusLocked();
    void drawStatusLocked();

    std::mutex mutex_;
    bool interactive_ = false;
    bool rawMode_ = false;
    termios saved_{};
    std::string status_;
    bool statusShown_ = false;
    std::string pending_;  // bytes read that do not make a key yet
};

}  // namespace kw::play
