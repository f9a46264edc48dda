// kwplay run as a person runs it, for the tests of what it plays: a process on the file output
// (or none), on the fast clock or in real time, its report lines read as they come, and what it
// wrote read back when it ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/audio/audio_test_util.h"
#include "tools/kwheard/heard.h"

namespace kw::test {

inline std::string kwplayPath() { return std::getenv("KWPLAY") ? std::getenv("KWPLAY") : "kwplay"; }

// One run of kwplay: its exit code, its report lines and other output, and what it wrote.
struct Played {
    int status = -1;
    std::vector<std::string> reports;
    std::string out, err;
    kw::heard::Audio heard;
    std::string heardError;  // why what it wrote could not be read (empty when it was)

    // The report lines of that name, in order.
    std::vector<std::string> named(const std::string& name) const {
        std::vector<std::string> lines;
        for (const auto& line : reports)
            if (line.rfind("report " + name + " ", 0) == 0 || line == "report " + name) lines.push_back(line);
        return lines;
    }
    // How many report lines are exactly `line`.
    size_t count(const std::string& line) const { return size_t(std::count(reports.begin(), reports.end(), line)); }
    // Whether a report line begins with `prefix`.
    bool has(const std::string& prefix) const {
        return std::any_of(reports.begin(), reports.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
};

// How kwplay is run.
struct KwplayOptions {
    bool onFileOutput = true;  // on the file output (quiet unless on a terminal); else as given
    bool fast = true;          // on the fast clock; else in real time
    // Its standard input and error on a pseudo-terminal (it reads keys there and draws its
    // status line, which is read and dropped); else /dev/null and a pipe read into `err`.
    bool terminal = false;
};

// A kwplay process, its output read as it comes.
class Kwplay {
public:
    explicit Kwplay(const std::vector<std::string>& arguments, KwplayOptions options = {}) {
        static int counter = 0;
        wav_ = (scratchDir() / ("kwplay-" + std::to_string(++counter) + ".wav")).string();
        onFileOutput_ = options.onFileOutput;
        std::vector<std::string> argv = {kwplayPath()};
        if (options.onFileOutput) argv.insert(argv.end(), {"--device", "File Output"});
        if (options.onFileOutput && !options.terminal) argv.push_back("--quiet");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string terminalName;
        if (options.terminal) {
            terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(terminal_, 0);
            EXPECT_EQ(grantpt(terminal_), 0);
            EXPECT_EQ(unlockpt(terminal_), 0);
            terminalName = ptsname(terminal_);
        }
        int out[2], err[2] = {-1, -1};
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        if (!options.terminal) EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (options.terminal) {
                const int in = open(terminalName.c_str(), O_RDWR);
                dup2(in, STDIN_FILENO);
                dup2(in, STDERR_FILENO);
            } else {
                dup2(err[1], STDERR_FILENO);
                dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
            }
            setenv("KWAUDIO_FILE_OUTPUT", wav_.c_str(), 1);
            if (options.fast)
                setenv("KWAUDIO_CLOCK", "fast", 1);
            else
                unsetenv("KWAUDIO_CLOCK");
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        if (err[1] >= 0) close(err[1]);
        err_ = err[0];
    }
    ~Kwplay() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_, terminal_})
            if (fd >= 0) close(fd);
    }
    Kwplay(const Kwplay&) = delete;
    Kwplay& operator=(const Kwplay&) = delete;

    // Reads until `done` holds for the run so far, or its output ends, or the (generous) limit
    // passes. True when `done` held.
    bool readUntil(const std::function<bool(const Played&)>& done,
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!(done && done(run_))) {
            if (out_ < 0 && err_ < 0) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return false;
            pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {terminal_, POLLIN, 0}};
            if (poll(fds, 3, int(std::min<long>(left, 200))) <= 0) continue;
            if (fds[0].revents) readFrom(out_, &run_.out);
            if (fds[1].revents) readFrom(err_, &run_.err);
            if (fds[2].revents) readFrom(terminal_, nullptr);
        }
        return true;
    }

    void signal(int number) { kill(pid_, number); }
    // Types on the terminal.
    void type(const std::string& keys) { EXPECT_EQ(write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads to the end, waits for the exit and reads what it wrote.
    Played finish(std::chrono::seconds limit = std::chrono::seconds(120)) {
        EXPECT_FALSE(readUntil(nullptr, limit)) << "kwplay did not end in time";
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            exited_ = true;
            run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (onFileOutput_) {
            if (auto audio = kw::heard::readWav(wav_, &run_.heardError)) run_.heard = std::move(*audio);
        } else {
            run_.heardError = "not on the file output";
        }
        return run_;
    }

private:
    // Reads what there is from `fd` into `text` (dropped when null); closes it at its end. The
    // report lines of standard output are collected as they complete.
    void readFrom(int& fd, std::string* text) {
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            close(fd);
            fd = -1;
            return;
        }
        if (!text) return;
        text->append(buffer, size_t(n));
        if (text != &run_.out) return;
        for (size_t end; (end = text->find('\n', lineStart_)) != std::string::npos; lineStart_ = end + 1)
            if (text->compare(lineStart_, 7, "report ") == 0)
                run_.reports.push_back(text->substr(lineStart_, end - lineStart_));
    }

    std::string wav_;
    bool onFileOutput_ = true;
    pid_t pid_ = -1;
    bool exited_ = false;
    int out_ = -1, err_ = -1, terminal_ = -1;
    size_t lineStart_ = 0;
    Played run_;
};

// A whole run of kwplay.
inline Played kwplay(const std::vector<std::string>& arguments, KwplayOptions options = {}) {
    return Kwplay(arguments, options).finish();
}

// ---- what it wrote ------------------------------------------------------------------------------

// The file decoded by the ffmpeg command at the file output's rate and channels.
inline kw::heard::Audio decoded(const std::string& path, uint32_t rate = 44100) {
    std::string error;
    auto audio = kw::heard::decode(path, rate, 2, &error);
    EXPECT_TRUE(audio) << error;
    return audio ? *audio : kw::heard::Audio{};
}

// The largest difference between `audio` from frame `at` on and `expected` scaled by `gain`,
// over the frames of `expected`; infinity when `audio` ends first.
inline double largestDifference(const kw::heard::Audio& audio, int64_t at, const kw::heard::Audio& expected,
                                double gain = 1) {
    if (at < 0 || at + expected.frames() > audio.frames()) return INFINITY;
    double largest = 0;
    for (size_t i = 0; i < expected.samples.size(); ++i)
        largest = std::max(largest, std::fabs(double(audio.samples[size_t(at) * audio.channels + i]) -
                                              gain * double(expected.samples[i])));
    return largest;
}

// The part of a decode from `start` lasting `length` seconds (to its end when 0), frame for frame.
inline kw::heard::Audio part(const kw::heard::Audio& whole, double start, double length = 0) {
    const auto first = std::ptrdiff_t(std::llround(start * whole.rate) * whole.channels);
    const auto count = length ? std::ptrdiff_t(std::llround(length * whole.rate) * whole.channels)
                              : std::ptrdiff_t(whole.samples.size()) - first;
    return {whole.rate, whole.channels, {whole.samples.begin() + first, whole.samples.begin() + first + count}};
}

// The first frame from `from` on in which something sounds; the length when none does.
inline int64_t firstSound(const kw::heard::Audio& audio, int64_t from = 0) {
    for (int64_t frame = std::max<int64_t>(from, 0); frame < audio.frames(); ++frame)
        for (uint32_t ch = 0; ch < audio.channels; ++ch)
            if (audio.samples[size_t(frame * audio.channels + ch)] != 0) return frame;
    return audio.frames();
}

// The tracks found in the output, in order (kwheard's comparison with their decodes, frame for
// frame: a tone that starts at a zero crossing hides its first frame from a plain look for
// sound); fails the test when one is missing.
inline std::vector<kw::heard::Heard> findTracks(const kw::heard::Audio& output,
                                                const std::vector<kw::heard::TrackSpec>& tracks) {
    std::vector<kw::heard::Heard> heard;
    std::string error;
    if (kw::heard::findTracks(output, tracks, heard, &error)) return heard;
    ADD_FAILURE() << error;
    return {};
}

// Where the track (a file, or a span of it) begins in the output; -1 when it is not found.
inline int64_t startOf(const kw::heard::Audio& output, const std::string& path, double spanStart = 0,
                       double spanLength = 0) {
    const auto heard = findTracks(output, {{path, spanStart, spanLength}});
    return heard.empty() ? -1 : heard[0].start;
}

}  // namespace kw::test
