// kwplay's advance from one track to the next as heard on the file output, compared with
// independent decodes (the ffmpeg command): a start position or a right-arrow seek (typed on a
// pseudo-terminal) past the point where the next track is preloaded still joins it without a
// gap, a playlist of short tracks plays each of them once, and a file over HTTP joins the next
// track as a local one does.
#include "tests/platform/audio/audio_test_util.h"
#include "tests/support/loopback_server.h"
#include "tools/kwheard/heard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using kw::heard::Audio;
using kw::heard::Heard;
using kw::heard::TrackSpec;
using Clock = std::chrono::steady_clock;

std::string kwplayPath() { return std::getenv("KWPLAY") ? std::getenv("KWPLAY") : "kwplay"; }
std::string clip(const std::string& name) { return kw::test::fixture(name); }

// kwplay on the file output, its report lines read as they come. With `terminal`, its standard
// input and error are a pseudo-terminal (so it reads keys and draws its status line there).
class Kwplay {
public:
    Kwplay(const std::vector<std::string>& arguments, bool fast, bool terminal = false) {
        static int counter = 0;
        wav_ = (kw::test::scratchDir() / ("kwplay-advance-" + std::to_string(++counter) + ".wav")).string();
        std::vector<std::string> argv = {kwplayPath(), "--device", "File Output"};
        if (!terminal) argv.push_back("--quiet");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string terminalName;
        if (terminal) {
            terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(terminal_, 0);
            EXPECT_EQ(grantpt(terminal_), 0);
            EXPECT_EQ(unlockpt(terminal_), 0);
            terminalName = ptsname(terminal_);
        }
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int in = terminal ? open(terminalName.c_str(), O_RDWR) : open("/dev/null", O_RDWR);
            dup2(in, STDIN_FILENO);
            dup2(in, STDERR_FILENO);
            setenv("KWAUDIO_FILE_OUTPUT", wav_.c_str(), 1);
            if (fast)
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
    }
    ~Kwplay() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (terminal_ >= 0) close(terminal_);
    }

    // Reads until `done` holds for the report lines so far, the output ends or the (generous)
    // limit passes; true when `done` held. What kwplay draws on the terminal is read and dropped.
    bool readUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = Clock::now() + limit;
        while (!(done && done(reports_))) {
            if (out_ < 0) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {terminal_, POLLIN, 0}};
            if (poll(fds, terminal_ >= 0 ? 2 : 1, int(std::min<long>(left, 200))) <= 0) continue;
            char buffer[4096];
            if (terminal_ >= 0 && fds[1].revents && read(terminal_, buffer, sizeof buffer) <= 0) {
                close(terminal_);
                terminal_ = -1;
            }
            if (!fds[0].revents) continue;
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                close(out_);
                out_ = -1;
                continue;
            }
            text_.append(buffer, size_t(n));
            for (size_t end; (end = text_.find('\n', lineStart_)) != std::string::npos; lineStart_ = end + 1)
                if (text_.compare(lineStart_, 7, "report ") == 0)
                    reports_.push_back(text_.substr(lineStart_, end - lineStart_));
        }
        return true;
    }
    // Types on the terminal.
    void type(const std::string& keys) { EXPECT_EQ(write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads to the end and waits for the exit; the exit status.
    int finish() {
        EXPECT_FALSE(readUntil(nullptr)) << "kwplay did not end in time";
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::vector<std::string>& reports() const { return reports_; }
    Audio heard() const {
        std::string error;
        auto audio = kw::heard::readWav(wav_, &error);
        EXPECT_TRUE(audio) << error;
        return audio ? *audio : Audio{};
    }

private:
    std::string wav_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int out_ = -1, terminal_ = -1;
    std::string text_;
    size_t lineStart_ = 0;
    std::vector<std::string> reports_;
};

size_t count(const std::vector<std::string>& reports, const std::string& line) {
    return size_t(std::count(reports.begin(), reports.end(), line));
}
bool has(const std::vector<std::string>& reports, const std::string& prefix) {
    for (const auto& line : reports)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// The tracks found in the output, in order; fails the test when one is missing.
std::vector<Heard> find(const Audio& output, const std::vector<TrackSpec>& tracks) {
    std::vector<Heard> heard;
    std::string error;
    EXPECT_TRUE(kw::heard::findTracks(output, tracks, heard, &error)) << error;
    for (const Heard& track : heard) EXPECT_EQ(track.largestDifference, 0.0) << "each track as decoded";
    return heard;
}

// ---- the next track after a jump past its preload point ----------------------------------------

// Two halves of one recording, 8 s each: the next track is preloaded 3 s into the first.
const std::string kFirst = clip("advance/half1.flac"), kSecond = clip("advance/half2.flac");

// The second half as decoded, right after the first half's last second as decoded.
void expectTheHalvesJoined(const Audio& output) {
    const std::vector<Heard> heard = find(output, {{kSecond}});
    ASSERT_EQ(heard.size(), 1u);
    std::string error;
    const auto first = kw::heard::decode(kFirst, 44100, 2, &error);
    ASSERT_TRUE(first) << error;
    const int64_t tail = 44100, at = heard[0].start - tail;
    ASSERT_GE(at, 0);
    double largest = 0;
    for (int64_t i = 0; i < 2 * tail; ++i)
        largest = std::max(largest, std::fabs(double(output.samples[size_t(2 * at + i)]) -
                                              double(first->samples[size_t(2 * (first->frames() - tail) + i)])));
    EXPECT_EQ(largest, 0.0) << "the first half's last second ends where the second half begins";
}

class KwplayJumpPastThePreloadPoint : public testing::TestWithParam<bool> {};

TEST_P(KwplayJumpPastThePreloadPoint, AStartPositionThereKeepsTheJoinGapless) {
    Kwplay kwplay({"--start", "4.5", kFirst, kSecond}, GetParam());
    ASSERT_EQ(kwplay.finish(), 0);
    EXPECT_EQ(count(kwplay.reports(), "report requiresNextURL track=1"), 1u);
    expectTheHalvesJoined(kwplay.heard());
}

INSTANTIATE_TEST_SUITE_P(Clocks, KwplayJumpPastThePreloadPoint, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Fast" : "RealTime"); });

TEST(KwplaySeekPastThePreloadPoint, TheRightArrowKeepsTheJoinGapless) {
    // In real time: the key is typed as soon as the first half is heard, 5 s on from there.
    Kwplay kwplay({kFirst, kSecond}, false, true);
    ASSERT_TRUE(kwplay.readUntil([](const auto& reports) { return has(reports, "report sourcePlayingStarted"); }));
    kwplay.type("\033[C");
    ASSERT_EQ(kwplay.finish(), 0);
    EXPECT_EQ(count(kwplay.reports(), "report requiresNextURL track=1"), 1u);
    expectTheHalvesJoined(kwplay.heard());
}

// ---- short tracks ------------------------------------------------------------------------------

class KwplayShortTracks : public testing::TestWithParam<bool> {};

TEST_P(KwplayShortTracks, EachTrackIsPlayedOnce) {
    // Tracks of 1 s, 0.5 s and 50 ms, each of its own pitch: a short track's preload point is
    // mixed before its start is heard.
    const std::vector<std::string> files = {"kwplay/beep-1000ms.flac", "kwplay/beep-500ms.flac",
                                            "kwplay/beep-50ms.flac",   "kwplay/beep-1000ms.flac",
                                            "kwplay/beep-50ms.flac",   "kwplay/beep-500ms.flac"};
    std::vector<std::string> arguments;
    std::vector<TrackSpec> tracks;
    int64_t sum = 0;
    for (const auto& file : files) {
        arguments.push_back(clip(file));
        tracks.push_back({clip(file)});
        sum += file.find("1000ms") != std::string::npos  ? 44100
               : file.find("500ms") != std::string::npos ? 22050
                                                         : 2205;
    }
    const bool fast = GetParam();
    Kwplay kwplay(arguments, fast);
    ASSERT_EQ(kwplay.finish(), 0);
    for (size_t i = 1; i <= files.size(); ++i)
        EXPECT_EQ(count(kwplay.reports(),
                        "report sourcePlayingStarted track=" + std::to_string(i) + " url=file://" + clip(files[i - 1])),
                  1u)
            << "track " << i;

    // All the sound there is: each track's once. A tone's own zeros are single frames; its
    // first frame (0) counts with a silence before it.
    const Audio output = kwplay.heard();
    int64_t sound = output.frames();
    for (const auto& [from, frames] : kw::heard::silences(output, 2)) sound -= frames;
    EXPECT_NEAR(double(sound), double(sum), double(files.size()));
    // On the fast clock each next track is preloaded in time, however short: one after the other.
    if (!fast) return;
    const std::vector<Heard> heard = find(output, tracks);
    ASSERT_EQ(heard.size(), files.size());
    for (size_t i = 1; i < heard.size(); ++i)
        EXPECT_EQ(heard[i].start, heard[i - 1].start + heard[i - 1].frames) << "track " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Clocks, KwplayShortTracks, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Fast" : "RealTime"); });

// ---- a network file ---------------------------------------------------------------------------

// A file served with its length (and ranges) is a network file in each format: played to its
// last frame, then the next track at once, each as decoded, on the fast clock.
TEST(KwplayNetworkFile, EachFormatJoinsTheNextTrackWithoutAGap) {
    const std::string next = clip("net/next.flac");
    for (const char* file : {"net/clip.flac", "net/clip.s16.wav", "net/clip.cbr.mp3", "net/clip.vbr.mp3",
                             "net/clip.ogg", "net/clip.opus"}) {
        SCOPED_TRACE(file);
        kw::test::LoopbackServer server(
            kw::test::serving({kw::test::fileBytes(clip(file)), "", kw::test::ServedBody::contentLength, true}),
            kw::test::LoopbackServer::eachOnItsOwnThread);
        Kwplay kwplay({server.url("/clip"), next}, true);
        ASSERT_EQ(kwplay.finish(), 0);
        EXPECT_TRUE(has(kwplay.reports(), "report isNetworkFileURL track=1"));
        std::vector<Heard> heard;
        std::string error;
        ASSERT_TRUE(kw::heard::findTracks(kwplay.heard(), {{clip(file)}, {next}}, heard, &error)) << error;
        ASSERT_EQ(heard.size(), 2u);
        // The 48 kHz Opus file is resampled on its way out, by another resampler than the
        // reference's: it is found, not matched sample for sample.
        if (std::string(file).find(".opus") == std::string::npos) EXPECT_EQ(heard[0].largestDifference, 0.0);
        EXPECT_EQ(heard[1].largestDifference, 0.0);
        EXPECT_EQ(heard[1].start, heard[0].start + heard[0].frames) << "the next track right after the last frame";
    }
}

}  // namespace
