// kwplay on a pseudo-terminal, as a person runs it in a shell: Ctrl-Z and the shell's fg (the
// terminal back in line mode, then SIGCONT), keys pressed without Enter, the status line in a
// terminal 70 columns wide, and the engine's log lines among the status line's redraws.
#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string kwplayPath() { return std::getenv("KWPLAY") ? std::getenv("KWPLAY") : "kwplay"; }
std::string album(const std::string& name) { return kw::test::fixture("kwplay/" + name); }

constexpr int kColumns = 70;

// kwplay in a session of its own on a pseudo-terminal of 70 columns, playing in real time on the
// file output; what it writes to the terminal is read as it comes.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        const std::string slave = ptsname(master_);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = kColumns;
        ioctl(master_, TIOCSWINSZ, &size);
        static int counter = 0;
        const std::string wav =
            (kw::test::scratchDir() / ("kwplay-terminal-" + std::to_string(++counter) + ".wav")).string();
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int fd = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
            for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, target);
            setenv("KWAUDIO_FILE_OUTPUT", wav.c_str(), 1);
            setenv("LANG", "C.UTF-8", 1);
            for (const auto& variable : environment) putenv(strdup(variable.c_str()));
            std::vector<std::string> argv = {kwplayPath(), "--device", "File Output"};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~OnTerminal() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    // Reads until `done` holds for the output so far (true), or the deadline passes.
    bool readUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (!done(out_)) {
            if (Clock::now() >= deadline || !readSome(200)) return done(out_);
        }
        return true;
    }
    bool shows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return readUntil([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
    }
    void press(const std::string& keys) { EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // The terminal's line mode (canonical input), as the shell and kwplay leave it.
    bool lineMode() {
        termios mode{};
        tcgetattr(master_, &mode);
        return (mode.c_lflag & ICANON) != 0;
    }
    // Waits (reading on) until the line mode is `wanted`.
    bool waitForLineMode(bool wanted) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (lineMode() != wanted && Clock::now() < deadline) readSome(50);
        return lineMode() == wanted;
    }
    // What a shell does before it continues a job: the terminal back in line mode, echoing.
    void shellTakesTheTerminal() {
        termios mode{};
        tcgetattr(master_, &mode);
        mode.c_lflag |= ICANON | ECHO;
        tcsetattr(master_, TCSANOW, &mode);
    }
    void signal(int number) { kill(pid_, number); }

    // The exit code once kwplay ended (-1 when it did not within the limit), all output read.
    int finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (status_ < 0 && Clock::now() < deadline) {
            readSome(100);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        while (readSome(100)) {
        }
        return status_;
    }
    const std::string& out() const { return out_; }

private:
    bool readSome(int milliseconds) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, milliseconds) <= 0) return status_ < 0;
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;  // the other side is closed
        out_.append(buffer, size_t(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
};

// The columns a line takes on the terminal.
int columns(const std::string& text) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::mbstate_t state{};
    const char* at = text.c_str();
    std::wstring wide(text.size() + 1, L'\0');
    const size_t n = std::mbsrtowcs(wide.data(), &at, wide.size(), &state);
    if (n == size_t(-1)) return -1;
    wide.resize(n);
    return wcswidth(wide.c_str(), wide.size());
}

// Each drawing of the status line: what follows a carriage return and ends with "erase to the end
// of the line".
std::vector<std::string> statusDrawings(const std::string& out) {
    std::vector<std::string> drawings;
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
        const size_t end = out.find("\033[K", at + 1);
        const size_t next = out.find_first_of("\r\n", at + 1);
        if (end != std::string::npos && end > at + 1 && (next == std::string::npos || end < next))
            drawings.push_back(out.substr(at + 1, end - at - 1));
    }
    return drawings;
}

TEST(KwplayOnATerminal, AfterCtrlZAndContinueKeysWorkWithoutEnterAndTheListEnds) {
    OnTerminal kwplay({album("album.flac"), album("album.flac"), album("short.half2.flac")});
    ASSERT_TRUE(kwplay.shows("\u25b6 1/3")) << kwplay.out();
    EXPECT_FALSE(kwplay.lineMode()) << "keys are taken as they are pressed";

    kwplay.press("\x1a");  // Ctrl-Z
    EXPECT_TRUE(kwplay.waitForLineMode(true)) << "the terminal given back before kwplay stops";
    kwplay.shellTakesTheTerminal();
    kwplay.signal(SIGCONT);  // fg
    EXPECT_TRUE(kwplay.waitForLineMode(false)) << "the terminal taken back on continue";

    const size_t before = kwplay.out().size();
    kwplay.press(">");
    ASSERT_TRUE(kwplay.shows("\u25b6 2/3", std::chrono::seconds(20))) << kwplay.out().substr(before);
    kwplay.press(">");
    ASSERT_TRUE(kwplay.shows("\u25b6 3/3", std::chrono::seconds(20))) << kwplay.out().substr(before);
    const auto drawn = statusDrawings(kwplay.out().substr(before));
    EXPECT_FALSE(drawn.empty()) << "the status line is drawn again after the continue";
    EXPECT_EQ(kwplay.finish(), 0) << "ends by itself after the last track";
    EXPECT_TRUE(kwplay.lineMode()) << "the terminal given back at the end";
}

TEST(KwplayOnATerminal, QuietLeavesOutTheStatusLineButNotTheKeys) {
    OnTerminal kwplay({"--quiet", album("album.flac"), album("album.flac")});
    ASSERT_TRUE(kwplay.shows("\u25b6 1/2")) << kwplay.out();
    kwplay.press(">");
    ASSERT_TRUE(kwplay.shows("\u25b6 2/2", std::chrono::seconds(20))) << kwplay.out();
    kwplay.press("q");
    EXPECT_EQ(kwplay.finish(std::chrono::seconds(20)), 0) << kwplay.out();
    EXPECT_EQ(kwplay.out().find("playing "), std::string::npos) << kwplay.out();
    EXPECT_TRUE(kwplay.lineMode());
}

TEST(KwplayOnATerminal, TheStatusLineOfAWideNameFitsTheTerminalAndShowsTheTimeFirst) {
    // Thirty CJK characters: sixty columns of name.
    std::string name;
    for (int i = 0; i < 6; ++i) name += "\u65e5\u672c\u8a9e\u306e\u66f2";
    const std::string path = (kw::test::scratchDir() / (name + ".flac")).string();
    std::filesystem::copy_file(album("short.flac"), path, std::filesystem::copy_options::overwrite_existing);
    OnTerminal kwplay({path});
    EXPECT_EQ(kwplay.finish(), 0);
    const auto drawn = statusDrawings(kwplay.out());
    ASSERT_GE(drawn.size(), 3u) << kwplay.out();
    for (const auto& line : drawn) {
        EXPECT_LT(columns(line), kColumns) << line;
        EXPECT_TRUE(std::regex_search(line, std::regex("^[a-z]+ [0-9]+:[0-9][0-9]")))
            << "state and time first: " << line;
    }
}

TEST(KwplayOnATerminal, LogLinesStandOnLinesOfTheirOwn) {
    // Debug level: the engine's start-up and end-of-list lines are printed too.
    OnTerminal kwplay({album("short.half1.flac"), album("short.half2.flac")}, {"KW_LOG_LEVEL=debug"});
    EXPECT_EQ(kwplay.finish(), 0);
    const std::string& out = kwplay.out();
    int seen = 0;
    for (const std::string text : {"BASS version", "---- loadNext: Failed to load next track"}) {
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++seen;
            const size_t start = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
            const std::string before = out.substr(start, at - start);
            // The status line was cleared (or none stood there) before the log line was written.
            const size_t clear = before.rfind("\r\033[K");
            EXPECT_TRUE(clear != std::string::npos ? clear + 4 == before.size()
                                                   : before.find('\r') == std::string::npos)
                << "written into the status line: " << before << text;
            const size_t newline = out.find('\n', at), carriage = out.find('\r', at);
            EXPECT_TRUE(newline != std::string::npos && (carriage == std::string::npos || newline <= carriage + 1))
                << "the log line ends before the status line comes back";
        }
    }
    EXPECT_GE(seen, 2) << out;
}

}  // namespace
