// The streaming resampler: frequency and level kept, lengths exact to the frame however the
// data is cut into pieces, nothing lost at a rate change, a clean start after a reset.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio/mix/resampler.h"

using kw::audio::Resampler;

namespace {

std::vector<float> sine(double hz, double rate, size_t frames, unsigned chans, float amp = 0.5f) {
    std::vector<float> s(frames * chans);
    for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < chans; c++) s[i * chans + c] = amp * float(std::sin(2 * M_PI * hz * double(i) / rate));
    return s;
}

// Amplitude of one frequency in channel `ch` over [from, to) frames (single-bin DFT).
double amplitudeAt(const std::vector<float>& s, unsigned chans, unsigned ch, double hz, double rate, size_t from,
                   size_t to) {
    double re = 0, im = 0;
    for (size_t i = from; i < to; i++) {
        double a = 2 * M_PI * hz * double(i) / rate;
        re += s[i * chans + ch] * std::cos(a);
        im += s[i * chans + ch] * std::sin(a);
    }
    return 2 * std::hypot(re, im) / double(to - from);
}

// Feeds `in` in uneven pieces into small output blocks, then drains; answers all output.
std::vector<float> run(Resampler& r, const std::vector<float>& in, size_t piece = 333, size_t block = 257) {
    const unsigned ch = r.channels();
    std::vector<float> out, buf(block * ch);
    size_t frames = in.size() / ch, at = 0;
    while (at < frames) {
        size_t n = std::min(piece, frames - at);
        auto res = r.process(in.data() + at * ch, n, buf.data(), block);
        at += res.consumed;
        out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(res.produced * ch));
    }
    for (size_t got; (got = r.drain(buf.data(), block)) > 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(got * ch));
    return out;
}

struct Case {
    unsigned chans;
    double in, out;
    int quality;
};

class ResamplerCases : public ::testing::TestWithParam<Case> {};

TEST_P(ResamplerCases, KeepsFrequencyAndLevelWithExactLength) {
    const Case c = GetParam();
    auto r = Resampler::create(c.chans, c.in, c.out, c.quality);
    ASSERT_TRUE(r);
    const size_t inFrames = size_t(c.in);  // one second
    auto out = run(*r, sine(1000, c.in, inFrames, c.chans));
    const size_t expected = size_t(std::llround(double(inFrames) * c.out / c.in));
    ASSERT_EQ(out.size(), expected * c.chans);
    EXPECT_EQ(r->framesIn(), int64_t(inFrames));
    EXPECT_EQ(r->framesOut(), int64_t(expected));
    // Away from the edges the tone is there at its level and nothing else is.
    size_t from = expected / 10, to = expected - expected / 10;
    for (unsigned ch = 0; ch < c.chans; ch++) {
        EXPECT_NEAR(amplitudeAt(out, c.chans, ch, 1000, c.out, from, to), 0.5, 0.01) << "channel " << ch;
        EXPECT_LT(amplitudeAt(out, c.chans, ch, 1100, c.out, from, to), 0.01);
    }
    // In phase with the source: the output sample at time t is the sine at t (the filter's
    // delay is taken out).
    double worst = 0;
    for (size_t i = from; i < to; i++)
        worst = std::max(worst, std::fabs(out[i * c.chans] - 0.5 * std::sin(2 * M_PI * 1000 * double(i) / c.out)));
    EXPECT_LT(worst, c.quality == 0 ? 0.05 : 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerCases,
                         ::testing::Values(Case{2, 44100, 48000, 1}, Case{1, 48000, 44100, 3}, Case{6, 44100, 48000, 4},
                                           Case{2, 44100, 96000, 2}, Case{2, 96000, 44100, 0},
                                           Case{3, 32000, 48000, 1}));

TEST(Resampler, RateChangeLosesNothingAndResetStartsClean) {
    auto r = Resampler::create(2, 44100, 48000, 1);
    ASSERT_TRUE(r);
    std::vector<float> buf(4096 * 2);
    auto a = sine(500, 44100, 22050, 2);
    size_t at = 0, outA = 0;
    while (at < 22050) {
        auto res = r->process(a.data() + at * 2, 22050 - at, buf.data(), 4096);
        at += res.consumed;
        outA += res.produced;
    }
    // Half a second in at 44.1 kHz, then half a second at 48 kHz in (a frequency change):
    // the output is the two halves' lengths exactly.
    ASSERT_TRUE(r->setRates(48000, 48000));
    auto b = sine(500, 48000, 24000, 2);
    std::vector<float> rest = run(*r, b, 1000, 4096);
    EXPECT_EQ(int64_t(outA + rest.size() / 2), int64_t(24000 + 24000));

    // A reset forgets the old signal: the next one comes out alone, at its own length.
    r->reset();
    ASSERT_TRUE(r->setRates(44100, 48000));
    auto quiet = run(*r, std::vector<float>(4410 * 2, 0.0f));
    ASSERT_EQ(quiet.size(), size_t(4800 * 2));
    for (float v : quiet) ASSERT_EQ(v, 0.0f);
}

TEST(Resampler, RefusesBadSetups) {
    EXPECT_FALSE(Resampler::create(0, 44100, 48000, 1));
    EXPECT_FALSE(Resampler::create(2, 0, 48000, 1));
    EXPECT_FALSE(Resampler::create(2, 44100, NAN, 1));
    auto r = Resampler::create(2, 44100, 48000, 1);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->setRates(-1, 48000));
    EXPECT_TRUE(r->setQuality(9));
    EXPECT_EQ(r->quality(), 4);
}

}  // namespace
