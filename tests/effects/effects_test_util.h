// Helpers of the effect units' tests: generated clips, and two ways of rendering them through a
// mixer stream like the engine's output: played on the file output device (what a listener
// hears), or pulled block by block from a decoding mixer (where a test changes a unit between
// two exact frames).
#pragma once

#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kw::test::fx {

constexpr unsigned kRate = 44100;

// Interleaved float frames.
struct Clip {
    std::vector<float> samples;
    unsigned chans = 2;
    size_t frames() const { return samples.size() / chans; }
};

// A sine of `hz` on the channels whose amplitude is not 0.
inline Clip tone(double hz, double seconds, std::vector<float> amplitudes = {0.25f, 0.25f}) {
    Clip clip;
    clip.chans = unsigned(amplitudes.size());
    const size_t frames = size_t(seconds * kRate);
    clip.samples.resize(frames * clip.chans);
    for (size_t i = 0; i < frames; i++) {
        const float s = float(std::sin(2 * M_PI * hz * double(i) / kRate));
        // A silent channel holds +0 (a product with 0 could be -0, which no mix gives back).
        for (unsigned c = 0; c < clip.chans; c++)
            clip.samples[i * clip.chans + c] = amplitudes[c] == 0 ? 0.0f : amplitudes[c] * s;
    }
    return clip;
}

inline std::string writeClip(const Clip& clip) {
    static int serial = 0;
    const std::string path =
        (kw::test::scratchDir() / ("kw-effects-clip-" + std::to_string(++serial) + ".wav")).string();
    kw::test::writeWav(path, kRate, clip.chans, clip.samples);
    return path;
}

// One channel of interleaved frames.
inline std::vector<float> side(const std::vector<float>& samples, unsigned chans, unsigned which) {
    std::vector<float> out;
    for (size_t i = which; i < samples.size(); i += chans) out.push_back(samples[i]);
    return out;
}

// Level change in dB of a tone of `hz` from `in` to `out` (one channel each), over whole
// cycles of the steady part (after the first 0.1 s).
inline double gainDb(const std::vector<float>& in, const std::vector<float>& out, double hz) {
    const size_t from = kRate / 10;
    const size_t available = std::min(in.size(), out.size()) - from;
    const double cycles = std::floor(double(available) * hz / kRate);
    const size_t to = from + size_t(std::lround(cycles * kRate / hz));
    return kw::test::dB(kw::test::rms(out, from, to) / kw::test::rms(in, from, to));
}

// A decoding mixer of the clip's channels with the clip as its one source, as the engine's
// output mixer takes a source (no ramp in); pulled through `take`.
class DecodingMixer {
public:
    explicit DecodingMixer(const Clip& clip) : chans_(clip.chans) {
        kw::test::initLibrary(false);
        mixer_ = BASS_Mixer_StreamCreate(kRate, clip.chans, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        source_ = BASS_StreamCreateFile(FALSE, writeClip(clip).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        EXPECT_NE(mixer_, 0u);
        EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer_, source_, BASS_MIXER_CHAN_NORAMPIN));
    }
    ~DecodingMixer() { free(); }
    DecodingMixer(const DecodingMixer&) = delete;
    DecodingMixer& operator=(const DecodingMixer&) = delete;

    DWORD handle() const { return mixer_; }
    // The next `frames` frames of the mix.
    std::vector<float> take(size_t frames) { return kw::test::readFrames(mixer_, frames * chans_); }
    void free() {
        if (mixer_) BASS_StreamFree(mixer_);
        if (source_) BASS_StreamFree(source_);
        mixer_ = source_ = 0;
    }

private:
    unsigned chans_;
    DWORD mixer_ = 0, source_ = 0;
};

// Plays the clip through a mixer stream on the file output device (on the fast clock), with
// `setup` run on the mixer's handle before it plays and `whilePlaying` once it plays; answers
// what was heard from the frame before the first sound on. The clip must start with a frame of
// silence (a sine does).
inline std::vector<float> playThroughFileOutput(const Clip& clip, const std::function<void(DWORD)>& setup,
                                                const std::function<void(DWORD)>& whilePlaying = {}) {
    kw::test::initLibrary(false);
    const char* output = std::getenv("KWAUDIO_FILE_OUTPUT");
    EXPECT_NE(output, nullptr);
    if (!output) return {};
    std::filesystem::remove(output);
    EXPECT_TRUE(BASS_Init(int(kw::test::deviceNamed("File Output")), kRate, 0, nullptr, nullptr));
    const DWORD mixer = BASS_Mixer_StreamCreate(kRate, clip.chans, DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_MIXER_END));
    const DWORD source =
        BASS_StreamCreateFile(FALSE, writeClip(clip).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_CHAN_NORAMPIN));
    setup(mixer);
    EXPECT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    if (whilePlaying) whilePlaying(mixer);
    EXPECT_TRUE(kw::test::waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    BASS_StreamFree(mixer);
    BASS_StreamFree(source);
    BASS_Free();
    BASS_SetDevice(0);
    std::vector<float> out = kw::test::readOutput(output);
    size_t start = 0;
    while (start < out.size() && out[start] == 0) start++;
    start = start / clip.chans * clip.chans;
    start = start >= clip.chans ? start - clip.chans : 0;
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(start));
    if (out.size() > clip.samples.size()) out.resize(clip.samples.size());
    return out;
}

}  // namespace kw::test::fx
