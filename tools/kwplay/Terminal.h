// kwplay's terminal: report lines on standard output, messages on standard error, and, when a
// person is at a terminal, the keys they press and one status line kept up to date in place (on
// standard error, so that standard output stays clean when it goes elsewhere).
//
// The terminal is never left wedged: keys are read without Enter while kwplay runs in the
// foreground, the terminal is given back as it was on every way out (the end, q, SIGINT, SIGTERM,
// SIGHUP, a crash) and on Ctrl-Z, and taken again when the shell continues kwplay.
//
// Threads: line(), message() and status() may be called from any thread (the engine reports
// and logs on its own threads too); keys are read on a thread of their own and handed to the
// main queue.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kw::play {

enum class Key {
    None,
    PlayPause,
    Quit,
    SeekBack,
    SeekForward,
    SeekBackLong,
    SeekForwardLong,
    NextTrack,
    PreviousTrack,
    VolumeUp,
    VolumeDown,
    Mute,
    Equaliser
};

// The keys in `bytes` from `at` on, one at a time; `at` moves past what was used. An escape
// sequence cut short at the end of `bytes` is left there (None), to be completed by what
// follows, unless `final`.
Key nextKey(const std::string& bytes, size_t& at, bool final);

// The columns `text` (UTF-8) takes on a terminal.
int displayWidth(const std::string& text);
// `text` cut to `columns` display columns, ending with "…" when cut.
std::string fitted(const std::string& text, int columns);
// `text` with control characters (a file name may hold escape sequences) shown as "?".
std::string printable(const std::string& text);

class Terminal {
public:
    ~Terminal();

    // Takes the keys when `keys` and standard input is a terminal (`onKey` hears them on the main
    // queue), and keeps a status line when `status` and standard error is a terminal.
    void start(bool keys, bool status, std::function<void(Key)> onKey);
    // Clears the status line and gives the terminal back as it was.
    void stop();
    bool takesKeys() const { return keys_; }
    bool showsStatus() const { return status_; }

    // One line on standard output, or standard error; the status line is drawn again below it.
    void line(const std::string& text);
    void message(const std::string& text);
    // Replaces the status line; it is drawn only when it looks different, or after the
    // terminal came back from a stop.
    void status(const std::string& text);

    // "1:05", or "1:02:05" from an hour on.
    static std::string clock(double seconds);

private:
    void readKeys();
    void clearStatusLocked();
    void drawStatusLocked(bool force);

    std::mutex mutex_;
    bool keys_ = false;
    bool status_ = false;
    std::string statusText_;
    std::string drawn_;  // the status line as last drawn
    bool statusShown_ = false;
    std::function<void(Key)> onKey_;
    std::thread reader_;
    int wake_[2] = {-1, -1};  // the reader's wake-up pipe: continued, or stop
};

}  // namespace kw::play
