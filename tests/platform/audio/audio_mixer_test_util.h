// Helpers of the mixer stream's tests: constant-level files, whole decodes, a reference
// resampling, and the fixture of a mixer that decodes without a device.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/audio/mix/resampler.h"
#include "tests/platform/audio/audio_test_util.h"

namespace kw::test {

inline constexpr DWORD kDecode = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
inline constexpr DWORD kPlayToEnd = DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_MIXER_END);
inline constexpr DWORD kJoin = DWORD(BASS_MIXER_CHAN_NORAMPIN) | DWORD(BASS_MIXER_CHAN_DOWNMIX);  // as the engine adds

// A WAV whose every channel holds one constant value.
inline std::string levelsFile(const std::vector<float>& levels, unsigned rate, size_t frames) {
    std::string path =
        (scratchDir() / ("kw-mixer-levels-" + std::to_string(getpid()) + "-" + std::to_string(levels.size()) + ".wav"))
            .string();
    std::vector<float> s(frames * levels.size());
    for (size_t i = 0; i < s.size(); i++) s[i] = levels[i % levels.size()];
    writeWav(path, rate, unsigned(levels.size()), s);
    return path;
}

inline std::vector<float> decodeFile(const std::string& path) {
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    std::vector<float> s = readAll(ch);
    BASS_StreamFree(ch);
    return s;
}

// The whole of a signal resampled in one go, as the reference for a resampled source.
inline std::vector<float> resampled(const std::vector<float>& in, unsigned chans, double from, double to) {
    auto r = kw::audio::Resampler::create(chans, from, to, 1);
    std::vector<float> out(size_t(kw::audio::Resampler::outputLength(int64_t(in.size() / chans), from, to) + 16) *
                           chans);
    auto res = r->process(in.data(), in.size() / chans, out.data(), out.size() / chans);
    size_t made = res.produced;
    while (size_t n = r->drain(out.data() + made * chans, out.size() / chans - made)) made += n;
    out.resize(made * chans);
    return out;
}

class Mixer : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetDevice(0);
    }
};
}  // namespace kw::test
