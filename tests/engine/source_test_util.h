// Helpers of the playback sources' tests: a delegate that records every report with the thread
// it came on and the position it was heard at, a decoding mixer that renders block by block,
// and clips written by the tests themselves.
#pragma once

#include "engine/KWBassSourceFile.h"
#include "platform/dispatch/dispatch.h"
#include "tests/platform/audio/audio_test_util.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kw::test {

inline kw::URLRef fileURL(const std::string& path) { return kw::URL::fileURLWithPath(path); }

class RecordingSourceDelegate final : public KWBassSourceDelegate {
public:
    struct Report {
        std::string name;
        KWBassSource* source;
        std::thread::id thread;
        double at = -1;  // where the renderer was when it saw the report (seconds); -1: not stamped
    };

    void sourceStartedPlaying(const Source& s) override { record("started", s); }
    void sourceIsAboutToFinish(const Source& s) override { record("aboutToFinish", s); }
    void sourceFinishedPlaying(const Source& s) override { record("finished", s); }
    void sourceFinishedFadingOut(const Source& s) override { record("fadedOut", s); }
    void sourceReachedFadingPosition(const Source& s) override { record("crossFade", s); }
    void sourceFinishedGapplessPlaying(const Source& s) override {
        record("gapless", s);
        if (onGapless) onGapless(s);
    }
    void sourceReachedPartialTransition(const Source& s) override {
        record("partialEnd", s);
        if (onPartialEnd) onPartialEnd(s);
    }
    void sourceTimedOutNeedsRecreate(const Source& s, bool) override { record("timedOut", s); }
    void sourceStartedNetworkActivity(const Source& s) override { record("networkStarted", s); }
    void sourceStoppedNetworkActivity(const Source& s) override { record("networkStopped", s); }
    bool isPlaying() const override { return false; }

    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<Report> named(const std::string& name) const {
        std::vector<Report> out;
        for (const auto& r : reports())
            if (r.name == name) out.push_back(r);
        return out;
    }
    size_t count(const std::string& name) const { return named(name).size(); }
    // Gives the reports not stamped yet the renderer's position.
    void stamp(double seconds) {
        std::lock_guard lock(mutex_);
        for (auto& r : reports_)
            if (r.at < 0) r.at = seconds;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

    std::function<void(const Source&)> onGapless;
    std::function<void(const Source&)> onPartialEnd;

private:
    void record(const char* name, const Source& s) {
        std::lock_guard lock(mutex_);
        reports_.push_back({name, s.get(), std::this_thread::get_id()});
    }

    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// Decoding only: the no-output device, every format plug-in; file sources that report to a
// recording delegate.
class SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetDevice(0);
        delegate_ = std::make_shared<RecordingSourceDelegate>();
    }
    std::shared_ptr<KWBassSourceFile> open(const std::string& path, bool memory = false, bool gapless = true) {
        auto source = KWBassSourceFile::initWithURL(fileURL(path), memory, gapless);
        if (source) source->setDelegate(delegate_);
        return source;
    }
    std::shared_ptr<RecordingSourceDelegate> delegate_;
};

// The whole decoded file through the library itself, for comparison.
inline std::vector<float> decodeDirectly(const std::string& path) {
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    std::vector<float> out = readAll(ch);
    BASS_StreamFree(ch);
    return out;
}

// A decoding mixer read by the test thread, so that every sync fires on that thread at the exact
// place in the stream; main-queue reports are run after each block and stamped with the position.
class BlockRenderer {
public:
    explicit BlockRenderer(DWORD rate = 44100, DWORD chans = 2)
        : rate_(rate),
          chans_(chans),
          mixer_(BASS_Mixer_StreamCreate(rate, chans, DWORD(BASS_STREAM_DECODE) | BASS_SAMPLE_FLOAT | BASS_MIXER_END)) {
    }
    ~BlockRenderer() { BASS_StreamFree(mixer_); }
    DWORD mixer() const { return mixer_; }

    // What the engine's output mixer does when it takes a source.
    bool attach(const std::shared_ptr<KWBassSource>& source, QWORD lengthBytes = 0) {
        source->setVolume(100);
        DWORD flags = BASS_MIXER_CHAN_NORAMPIN | BASS_MIXER_CHAN_DOWNMIX;
        if (source->mixerMatrix()) flags |= BASS_MIXER_CHAN_MATRIX;
        BASS_ChannelLock(mixer_, TRUE);
        bool ok = BASS_Mixer_StreamAddChannelEx(mixer_, source->sourceHandle(), flags, 0, lengthBytes);
        if (ok) {
            if (source->mixerMatrix()) source->setUpMatrix();
            source->generateEndSync();
        }
        BASS_ChannelLock(mixer_, FALSE);
        return ok;
    }

    double seconds() const { return double(frames_) / rate_; }

    // Renders until `until` seconds of output (or the mixer's end), in blocks of 10 ms.
    std::vector<float> renderUntil(double until, RecordingSourceDelegate* reports = nullptr) {
        std::vector<float> out;
        const size_t block = rate_ / 100;
        std::vector<float> buf(block * chans_);
        while (seconds() < until - 1e-9) {
            size_t want = std::min<size_t>(block, size_t((until - seconds()) * rate_ + 0.5));
            if (want == 0) break;
            DWORD got = BASS_ChannelGetData(mixer_, buf.data(), DWORD(want * chans_ * sizeof(float)) | BASS_DATA_FLOAT);
            if (got != DWORD(-1)) {
                frames_ += got / (chans_ * sizeof(float));
                out.insert(out.end(), buf.begin(), buf.begin() + got / sizeof(float));
            }
            kw_dispatch_main_drain(std::chrono::milliseconds(0));
            if (reports) reports->stamp(seconds());
            if (got == DWORD(-1) || got == 0) break;
        }
        return out;
    }

private:
    DWORD rate_, chans_;
    DWORD mixer_;
    uint64_t frames_ = 0;
};

// A 16-bit PCM WAV file of `seconds` of silence that takes no room on disk (its data is a hole).
inline std::string sparseWav(const std::string& name, double seconds, unsigned rate = 44100, unsigned chans = 2,
                             int64_t totalBytes = -1) {
    const std::string path = (scratchDir() / name).string();
    const uint64_t data = totalBytes >= 0 ? uint64_t(totalBytes) - 44 : uint64_t(seconds * rate) * chans * 2;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto u32 = [&](uint32_t v) { (void)!::write(fd, &v, 4); };
    auto u16 = [&](uint16_t v) { (void)!::write(fd, &v, 2); };
    (void)!::write(fd, "RIFF", 4);
    u32(uint32_t(36 + data));
    (void)!::write(fd, "WAVEfmt ", 8);
    u32(16), u16(1), u16(uint16_t(chans)), u32(rate), u32(rate * chans * 2), u16(uint16_t(chans * 2)), u16(16);
    (void)!::write(fd, "data", 4);
    u32(uint32_t(data));
    (void)!::ftruncate(fd, off_t(44 + data));
    ::close(fd);
    return path;
}

// A stereo float WAV with a sine in the left channel only.
inline std::string leftOnlyTone(double hz, unsigned rate, double seconds, float amp = 0.25f) {
    const std::string path =
        (scratchDir() / ("left-" + std::to_string(int(hz)) + "-" + std::to_string(rate) + ".wav")).string();
    std::vector<float> s(size_t(rate * seconds) * 2, 0.0f);
    for (size_t i = 0; i < s.size() / 2; i++) s[2 * i] = amp * float(std::sin(2 * M_PI * hz * double(i) / rate));
    writeWav(path, rate, 2, s);
    return path;
}

// One channel of interleaved frames.
inline std::vector<float> channelOf(const std::vector<float>& s, size_t channel, size_t chans = 2) {
    std::vector<float> out;
    for (size_t i = channel; i < s.size(); i += chans) out.push_back(s[i]);
    return out;
}

}  // namespace kw::test
