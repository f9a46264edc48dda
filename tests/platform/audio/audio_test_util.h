// Helpers of the audio library's tests: fixture paths, an independent decode through the
// ffmpeg command, whole-channel reads, small WAV writers and sound measurements.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/audio/audiolib.h"
#include "tests/support/heard_output.h"

namespace kw::test {

// Removes the scratch folders of test processes that are gone: a test killed at its time limit
// never reaches its exit handler, and a fast-clock recording it left can run to gigabytes.
inline void removeOrphanedScratchDirs() {
    const std::string prefix = "kw-audio-test-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string pid = name.substr(prefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (kill(pid_t(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// A folder of this test process for the files it writes, removed when the process exits
// (not when a forked child does).
inline const std::filesystem::path& scratchDir() {
    static const pid_t owner = getpid();
    static const auto* dir = [] {
        removeOrphanedScratchDirs();
        auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("kw-audio-test-" + std::to_string(owner)));
        std::filesystem::create_directories(*d);
        std::atexit([] {
            if (getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(scratchDir(), ignored);
        });
        return d;
    }();
    return *dir;
}

inline std::string fixture(const std::string& name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return std::string(dir ? dir : ".") + "/" + name;
}

inline std::string pluginDir() {
    const char* dir = std::getenv("KW_AUDIO_PLUGINS");
    return dir ? dir : ".";
}

inline const std::vector<std::string>& pluginNames() {
    static const std::vector<std::string> names = {"libbassflac.so", "libbass_ape.so", "libbassopus.so",
                                                   "libbasswv.so",   "libbass_mpc.so", "libbass_tta.so",
                                                   "libbass_spx.so", "libbass_gme.so", "libbass_av.so"};
    return names;
}

// Initialises "no sound" for decoding channels and loads every plug-in once per process.
inline void initLibrary(bool plugins = true) {
    static bool done = [plugins] {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        if (plugins)
            for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
        return true;
    }();
    (void)done;
}

// The file decoded by the ffmpeg command to interleaved float: the reference we compare with.
inline std::vector<float> ffmpegDecode(const std::string& path) {
    std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f f32le - 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<float> out;
    if (!p) return out;
    float buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

inline std::vector<float> readAll(DWORD ch, size_t block = 8192) {
    std::vector<float> out;
    std::vector<float> buf(block);
    for (;;) {
        DWORD got = BASS_ChannelGetData(ch, buf.data(), DWORD(block * sizeof(float)) | BASS_DATA_FLOAT);
        if (got == DWORD(-1) || got == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + got / sizeof(float));
    }
    return out;
}

inline std::vector<float> readFrames(DWORD ch, size_t samples) {
    std::vector<float> out(samples);
    DWORD got = BASS_ChannelGetData(ch, out.data(), DWORD(samples * sizeof(float)) | BASS_DATA_FLOAT);
    out.resize(got == DWORD(-1) ? 0 : got / sizeof(float));
    return out;
}

// Everything a decoding channel gives until its end, waiting out the stalls of a channel that
// is read ahead by a thread of its own (a user-file or network stream), within a time limit.
inline std::vector<float> drain(DWORD channel, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<float> out, buf(8192);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        DWORD got = BASS_ChannelGetData(channel, buf.data(), DWORD(buf.size() * sizeof(float)) | BASS_DATA_FLOAT);
        if (got == DWORD(-1)) break;
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        out.insert(out.end(), buf.begin(), buf.begin() + got / sizeof(float));
    }
    return out;
}

// Writes a 32-bit float WAV file.
inline void writeWav(const std::string& path, unsigned rate, unsigned chans, const std::vector<float>& samples) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t bytes = uint32_t(samples.size() * 4);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(3);
    u16(uint16_t(chans));
    u32(rate);
    u32(rate * chans * 4);
    u16(uint16_t(chans * 4));
    u16(32);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A mono sine written to a temporary WAV; answers its path.
inline std::string toneFile(double hz, unsigned rate = 44100, double seconds = 1.0, float amp = 0.25f,
                            unsigned chans = 1) {
    std::string path = (scratchDir() / ("kw-audio-tone-" + std::to_string(getpid()) + "-" + std::to_string(int(hz)) +
                                        "-" + std::to_string(rate) + "-" + std::to_string(chans) + ".wav"))
                           .string();
    std::vector<float> s(size_t(rate * seconds) * chans);
    for (size_t i = 0; i < s.size(); i++) s[i] = amp * float(std::sin(2 * M_PI * hz * double(i / chans) / rate));
    // Written aside and renamed into place: a channel still reading the last file of this name
    // keeps reading that one, whole, rather than one being rewritten under it.
    const std::string written = path + ".new";
    writeWav(written, rate, chans, s);
    std::filesystem::rename(written, path);
    return path;
}

// The library's device number of a device of the model, by name; 0 (a test failure) when
// there is none.
inline DWORD deviceNamed(const char* name) {
    BASS_DEVICEINFO info;
    for (DWORD d = 1; BASS_GetDeviceInfo(d, &info); d++)
        if (std::strcmp(info.name, name) == 0) return d;
    ADD_FAILURE() << "no device " << name;
    return 0;
}

// What the null and file devices hold of their own, between the mix and what is heard; the fast
// clock keeps it full, as a writer does in real time.
inline constexpr double kClockDeviceBuffer = 0.1;

// Waits for a condition, polling; false when it did not come in time.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Stops the unpaced clock (KWAUDIO_CLOCK=fast) of the calling thread's device at a moment of the
// mixing. On that clock the mixing thread fills each playing channel's buffer itself and waits
// for any channel whose lock a caller holds, so holding the lock of an idle mixer playing on
// the same device keeps what is heard where it stands. The moment is a mix-time sync set with
// `reach` and this object: it waits until the clock is held, by then the device has mixed at
// most a block more.
class ClockHold {
public:
    ClockHold() {
        idle_ = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT);  // without sources: never ends
        EXPECT_NE(idle_, 0u);
        EXPECT_TRUE(BASS_ChannelPlay(idle_, FALSE));
    }
    ~ClockHold() {
        held_ = true;
        release();
        BASS_StreamFree(idle_);
    }
    ClockHold(const ClockHold&) = delete;
    ClockHold& operator=(const ClockHold&) = delete;

    static void reach(HSYNC, DWORD, DWORD, void* user) {
        auto* hold = static_cast<ClockHold*>(user);
        hold->reached_ = true;
        waitFor([&] { return hold->held_.load(); });
    }
    bool reached() const { return reached_.load(); }
    // Holds the clock (once the moment was reached), until release().
    void hold() {
        BASS_ChannelLock(idle_, TRUE);
        locked_ = true;
        held_ = true;
    }
    void release() {
        if (locked_) BASS_ChannelLock(idle_, FALSE);
        locked_ = false;
    }

private:
    DWORD idle_ = 0;
    bool locked_ = false;
    std::atomic<bool> reached_{false}, held_{false};
};

inline double rms(const std::vector<float>& s, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, s.size());
    double sum = 0;
    for (size_t i = from; i < to; i++) sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

inline double dB(double ratio) { return 20 * std::log10(ratio); }

}  // namespace kw::test
