// The parametric equaliser: its filters' coefficients and drawn response, and what the mixer
// renders through them.
#include "effects/KWParametricEQ.h"

#include "platform/foundation/log.h"
#include "tests/effects/effects_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using kw::test::fx::Clip;
using kw::test::fx::kRate;

namespace {

// The gain in dB that the mixer applies to a tone of `hz` once `setup` has put its units on it.
template <class Setup>
double renderedDb(double hz, Setup setup) {
    // This clip is both the mixer's input and the reference that the output is measured against,
    // so a unit that leaves the tone alone reads 0 dB.
    const Clip clip = kw::test::fx::tone(hz, 0.3);
    kw::test::fx::DecodingMixer mixer(clip);
    // The result of `setup` is held until the function returns. An equaliser takes its effects off
    // the channel when its last owner goes, so dropping it here would leave `take` rendering the
    // plain tone.
    auto units = setup(mixer.handle());
    const std::vector<float> out = mixer.take(clip.frames());
    EXPECT_EQ(out.size(), clip.samples.size());
    return kw::test::fx::gainDb(kw::test::fx::side(clip.samples, 2, 0), kw::test::fx::side(out, 2, 0), hz);
}

// Reads the parameters back from the audio library instead of the filter's own getters, which lets
// a test tell what is applied from what is stored. If the read fails the expectation is recorded
// and the caller goes on with zeroed parameters.
BASS_BFX_BQF effectParameters(const KWParametricFilter& filter) {
    BASS_BFX_BQF params{};
    EXPECT_TRUE(BASS_FXGetParameters(filter.filterFx(), &params));
    return params;
}

// A channel to put equalisers on, and pull from.
class ParametricEQTest : public ::testing::Test {
protected:
    // The tests on this fixture look at parameters and drawn curves only. Those that compare
    // samples build a mixer of their own, with a clip they can compare against.
    ParametricEQTest() : mixer_(kw::test::fx::tone(1000, 0.1)) {}
    DWORD channel() const { return mixer_.handle(); }
    kw::test::fx::DecodingMixer mixer_;
};

TEST(CalcBiquadTest, LowPassCoefficientsToFloatPrecision) {
    BIQUAD_COEFS c;
    calcBiquad(&c, 0, 1000, 44100, 0.7071f, 0);
    // The low-pass after its usual definition, in double.
    const double w0 = 2 * M_PI * 1000 / 44100, alpha = std::sin(w0) / (2 * 0.7071), a0 = 1 + alpha;
    // The letters are swapped between the two notations: the struct's a0 to a2 are the
    // feed-forward terms, called b here, and its b1 and b2 are the feedback terms. With these
    // inputs alpha is about 0.1004 and the divisor 1.1004, so b0 is 0.005066 / 1.1004 = 0.00460.
    const double b0 = (1 - std::cos(w0)) / 2 / a0;
    EXPECT_NEAR(c.a0, b0, 1e-6 * b0);
    EXPECT_NEAR(c.a1, 2 * b0, 2e-6 * b0);
    EXPECT_NEAR(c.a2, b0, 1e-6 * b0);
    // The feedback terms are of the order of one, so a fixed tolerance does for them. The
    // feed-forward terms above are a few thousandths and need one that scales with b0.
    EXPECT_NEAR(c.b1, -2 * std::cos(w0) / a0, 2e-6);
    EXPECT_NEAR(c.b2, (1 - alpha) / a0, 2e-6);
    // As published, to their digits.
    EXPECT_NEAR(c.a0, 0.00460, 5e-6);
    EXPECT_NEAR(c.a1, 0.00921, 5e-6);
    EXPECT_NEAR(c.b1, -1.7991, 5e-5);
    EXPECT_NEAR(c.b2, 0.8175, 5e-5);
}

// The coefficients of every defined type, after the published formulas evaluated in double from
// the same K (tan of the quotient, in float). The band-pass (type 2) has the constant skirt gain:
// its a0 is K·n, the form the effect renders, so that the drawn response is the one heard.
TEST(CalcBiquadTest, EveryDefinedTypeFollowsItsFormulasForBothGainSignsAndSeveralQ) {
    const double f = 2500, fs = 48000;
    const double K = std::tan(float(M_PI * f / fs)), K2 = K * K;
    for (int type : {0, 1, 2, 4, 6, 7, 8}) {
        for (double g : {6.0, -9.0}) {
            for (double Q : {0.5, 0.7071, 1.0}) {
                SCOPED_TRACE("type " + std::to_string(type) + " gain " + std::to_string(g) + " Q " + std::to_string(Q));
                // V is the linear size of the gain whatever its sign: 6 dB gives 1.995 and -9 dB
                // gives 2.818. S takes the place of 1/Q in the shelves: Q 0.5, 0.7071 and 1 give
                // about 4.83, 2.41 and 1.41. It has a pole at Q 0.293, so a Q added to the list
                // must stay above that.
                const double V = std::pow(10.0, std::fabs(g) / 20), rV = std::sqrt(V), S = 1 / (Q - 0.293);
                const bool boost = g >= 0;
                // These are the values shared by types 0, 1 and 2, and the cases below overwrite
                // what differs. n divides every term so that the leading feedback coefficient is
                // 1, which is why the struct has no field for it.
                double n = 1 / (1 + K / Q + K2), a0 = 0, a1 = 0, a2 = 0, b1 = 2 * (K2 - 1) * n,
                       b2 = (1 - K / Q + K2) * n;
                switch (type) {
                // At 0 Hz the feed-forward terms add up to 4·K2·n, and so does 1 + b1 + b2, so the
                // low-pass has a gain of exactly 1 there.
                case 0: a0 = K2 * n, a1 = 2 * a0, a2 = a0; break;
                case 1: a0 = n, a1 = -2 * n, a2 = n; break;
                // The gain at the centre is K·n over (K / Q)·n, which is Q itself: a Q of 2 peaks
                // at about +6 dB, not at 0 dB.
                case 2: a0 = K * n, a1 = 0, a2 = -a0; break;
                case 4: a0 = (1 + K2) * n, a1 = 2 * (K2 - 1) * n, a2 = a0, b1 = a1; break;
                case 6:
                    // A cut is the boost turned upside down: V moves from the feed-forward terms
                    // to the feedback ones, so the gain at the centre is 1/V instead of V. n has
                    // to be replaced first because every line after it uses it.
                    if (!boost) n = 1 / (1 + V * K / Q + K2);
                    a0 = (1 + (boost ? V : 1) * K / Q + K2) * n, a1 = 2 * (K2 - 1) * n;
                    a2 = (1 - (boost ? V : 1) * K / Q + K2) * n, b1 = a1;
                    b2 = (1 - (boost ? 1 : V) * K / Q + K2) * n;
                    break;
                case 7:
                    if (boost) {
                        // V scales the K2 term, the part that dominates at low frequencies. At 0
                        // Hz the ratio is 4·V·K2 over 4·K2, which is V, and at half the sampling
                        // rate it is 1. The cut branch swaps numerator and denominator.
                        n = 1 / (1 + S * K + K2);
                        a0 = (1 + rV * S * K + V * K2) * n, a1 = 2 * (V * K2 - 1) * n,
                        a2 = (1 - rV * S * K + V * K2) * n, b1 = 2 * (K2 - 1) * n, b2 = (1 - S * K + K2) * n;
                    } else {
                        n = 1 / (1 + rV * S * K + V * K2);
                        a0 = (1 + S * K + K2) * n, a1 = 2 * (K2 - 1) * n, a2 = (1 - S * K + K2) * n,
                        b1 = 2 * (V * K2 - 1) * n, b2 = (1 - rV * S * K + V * K2) * n;
                    }
                    break;
                case 8:
                    if (boost) {
                        // The mirror of the low shelf: V scales the constant term instead of K2,
                        // so the gain is 1 at 0 Hz and V at half the sampling rate.
                        n = 1 / (1 + S * K + K2);
                        a0 = (V + rV * S * K + K2) * n, a1 = 2 * (K2 - V) * n, a2 = (V - rV * S * K + K2) * n,
                        b1 = 2 * (K2 - 1) * n, b2 = (1 - S * K + K2) * n;
                    } else {
                        // In the cut the leading feedback term is itself scaled by V, so the
                        // divisor starts with V where the other cases start with 1.
                        n = 1 / (V + rV * S * K + K2);
                        a0 = (1 + S * K + K2) * n, a1 = 2 * (K2 - 1) * n, a2 = (1 - S * K + K2) * n,
                        b1 = 2 * (K2 - V) * n, b2 = (V - rV * S * K + K2) * n;
                    }
                    break;
                }
                BIQUAD_COEFS c;
                calcBiquad(&c, type, float(f), float(fs), float(Q), float(g));
                EXPECT_NEAR(c.a0, a0, 1e-6);
                EXPECT_NEAR(c.a1, a1, 1e-6);
                EXPECT_NEAR(c.a2, a2, 1e-6);
                EXPECT_NEAR(c.b1, b1, 1e-6);
                EXPECT_NEAR(c.b2, b2, 1e-6);
            }
        }
    }
}

TEST(CalcBiquadTest, EveryCoefficientIsWrittenUnknownTypesAreTheIdentityAndAMissingQIsSound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int type : {-1, 9, 12, 1000}) {
        // The fields start as NaN, which is equal to nothing and not finite, so a coefficient that
        // the function leaves unwritten fails the checks below.
        BIQUAD_COEFS c{nan, nan, nan, nan, nan};
        calcBiquad(&c, type, 1000, 44100, 1, 6);
        // With a0 at 1 and the rest at 0 each output sample is the input sample, so an unknown
        // type passes the sound unchanged.
        EXPECT_EQ(c.a0, 1.0f) << "type " << type;
        EXPECT_EQ(c.a1, 0.0f);
        EXPECT_EQ(c.a2, 0.0f);
        EXPECT_EQ(c.b1, 0.0f);
        EXPECT_EQ(c.b2, 0.0f);
    }
    for (int type = 0; type <= 8; type++) {
        for (float Q : {0.0f, -1.0f, 0.7071f}) {
            BIQUAD_COEFS c{nan, nan, nan, nan, nan};
            calcBiquad(&c, type, 1000, 44100, Q, -6);
            for (float v : {c.a0, c.a1, c.a2, c.b1, c.b2})
                EXPECT_TRUE(std::isfinite(v)) << "type " << type << " Q " << Q;
            // Types 7 and 8 are left out of the comparison with Q 0.7071. For a missing Q they are
            // only required to give finite numbers.
            if (Q <= 0 && type <= 6) {
                BIQUAD_COEFS withDefault;
                calcBiquad(&withDefault, type, 1000, 44100, 0.7071f, -6);
                EXPECT_EQ(0, std::memcmp(&c, &withDefault, sizeof c)) << "a missing Q is 0.7071, type " << type;
            }
        }
    }
}

TEST_F(ParametricEQTest, APeakReadsItsGainAtItsCentreInThousandthsOfADecibel) {
    // A peak's gain at its own centre does not depend on its width, so the same 6000, for 6 dB, is
    // expected at each Q. The tolerance of 2 is 0.002 dB.
    for (float Q : {0.3f, 1.0f, 4.0f}) {
        auto filter = KWParametricFilter::initWithChannel(channel());
        filter->setType(BASS_BFX_BQF_PEAKINGEQ, 1000, 6, Q, 0);
        EXPECT_NEAR(filter->response(1000), 6000, 2) << "Q " << Q;
        filter->setType(BASS_BFX_BQF_PEAKINGEQ, 1000, -6, Q, 0);
        EXPECT_NEAR(filter->response(1000), -6000, 2) << "Q " << Q;
    }
}

TEST(ParametricEQRenderedTest, ALowPassAt1kHzCuts10kHzBy40dBAndPasses100Hz) {
    // A second-order low-pass falls by about 40 dB per decade, and 10 kHz is one decade above the
    // corner. At a 44100 Hz rate the digital form falls faster towards half the rate and gives
    // about -43.3 dB, hence the wide tolerance.
    struct {
        double hz, expectedDb, toleranceDb;
    } cases[] = {{10000, -40.0, 4.0}, {100, 0.0, 0.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz");
        const Clip clip = kw::test::fx::tone(c.hz, 0.5);
        // Declared outside the callback so that the equaliser outlives it. Its filters must stay
        // on the mixer while the clip plays, and its drawn response is read afterwards.
        std::shared_ptr<KWParametricEQ> equalizer;
        const std::vector<float> out = kw::test::fx::playThroughFileOutput(clip, [&](DWORD mixer) {
            equalizer = KWParametricEQ::initWithChannel(mixer, 0, 0);
            equalizer->addFilterType(BASS_BFX_BQF_LOWPASS, 1000, 0, 0.7071f, 0);
        });
        ASSERT_EQ(out.size(), clip.samples.size());
        EXPECT_NEAR(kw::test::fx::gainDb(kw::test::fx::side(clip.samples, 2, 0), kw::test::fx::side(out, 2, 0), c.hz),
                    c.expectedDb, c.toleranceDb);
        EXPECT_NEAR(equalizer->response(float(c.hz)) / 1000, c.expectedDb, c.toleranceDb) << "as drawn";
    }
}

TEST(ParametricEQRenderedTest, TheDrawnResponseIsTheRenderedOne) {
    struct Case {
        const char* name;
        uint64_t type;
        float freq, gain, Q, bandWidth;
    } cases[] = {
        {"peak +6 dB", BASS_BFX_BQF_PEAKINGEQ, 1000, 6, 1, 0},
        {"peak -9 dB, narrow", BASS_BFX_BQF_PEAKINGEQ, 2000, -9, 3, 0},
        {"peak +6 dB by a 1.5-octave bandwidth", BASS_BFX_BQF_PEAKINGEQ, 1000, 6, 0.05f, 1.5f},
        {"peak +6 dB, neither Q nor bandwidth", BASS_BFX_BQF_PEAKINGEQ, 1000, 6, 0, 0},
        {"low shelf +6 dB", BASS_BFX_BQF_LOWSHELF, 300, 6, 0.9f, 0},
        {"high shelf -6 dB, slope 0.5", BASS_BFX_BQF_HIGHSHELF, 3000, -6, 0.5f, 0},
        {"high-pass, Q from a 2-octave bandwidth", BASS_BFX_BQF_HIGHPASS, 500, 0, 0, 2},
        {"band-pass, skirt gain, Q 2", BASS_BFX_BQF_BANDPASS, 1000, 0, 2, 0},
        {"band-pass, 0 dB peak, Q 2", BASS_BFX_BQF_BANDPASS_Q, 1000, 0, 2, 0},
        {"notch, no Q", BASS_BFX_BQF_NOTCH, 1000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // None of these tones sits on a centre frequency from the table. At the notch's centre the
        // level would drop without limit and a difference in dB would mean nothing.
        for (double hz : {100.0, 400.0, 1200.0, 2500.0, 7000.0}) {
            std::shared_ptr<KWParametricEQ> equalizer;
            const double heard = renderedDb(hz, [&](DWORD mixer) {
                equalizer = KWParametricEQ::initWithChannel(mixer, 0, 0);
                equalizer->addFilterType(c.type, c.freq, c.gain, c.Q, c.bandWidth);
                return equalizer;
            });
            EXPECT_NEAR(equalizer->response(float(hz)) / 1000, heard, 0.5) << hz << " Hz";
        }
    }
    // A whole equaliser: the default filters, shaped.
    for (double hz : {60.0, 200.0, 900.0, 3000.0, 9000.0}) {
        std::shared_ptr<KWParametricEQ> equalizer;
        const double heard = renderedDb(hz, [&](DWORD mixer) {
            // Filter 0 keeps its default, a high-pass at 128 Hz, so the 60 Hz tone tests its cut.
            // The other three start at 0 dB, where they would be flat, and are given gains at
            // their default frequencies.
            equalizer = KWParametricEQ::initWithChannel(mixer, 0, 4);
            equalizer->setFilterAtIndex(1, BASS_BFX_BQF_LOWSHELF, 512, 4, 0.9f, 0);
            equalizer->setFilterAtIndex(2, BASS_BFX_BQF_PEAKINGEQ, 2048, -5, 0.5f, 0);
            equalizer->setFilterAtIndex(3, BASS_BFX_BQF_HIGHSHELF, 8192, 3, 0.9f, 0);
            return equalizer;
        });
        EXPECT_NEAR(equalizer->response(float(hz)) / 1000, heard, 0.5) << "default equaliser at " << hz << " Hz";
    }
}

TEST_F(ParametricEQTest, DefaultFilters) {
    struct Expected {
        uint64_t type;
        float freq, Q;
    };
    // Neighbouring frequencies are a factor of four apart, starting at 128 Hz for up to four
    // filters and at 64 Hz for six. With two or more, the first is a high-pass and the second a
    // low shelf. A single filter is a high shelf, and zero or a negative count gives an equaliser
    // with no filters.
    const struct {
        int64_t count;
        std::vector<Expected> filters;
    } cases[] = {
        {0, {}},
        {-3, {}},
        {1, {{8, 128, 0.9f}}},
        {2, {{1, 128, 0.9f}, {7, 512, 0.9f}}},
        {4, {{1, 128, 0.9f}, {7, 512, 0.9f}, {6, 2048, 0.5f}, {8, 8192, 0.9f}}},
        {6, {{1, 64, 0.9f}, {7, 256, 0.9f}, {6, 1024, 0.5f}, {6, 4096, 0.5f}, {6, 16384, 0.5f}, {8, 65536, 0.9f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        // The capture has to exist before the equaliser, because the line checked below is logged
        // while the default filters are being set.
        kw::LogCapture log;
        auto equalizer = KWParametricEQ::initWithChannel(channel(), 0, c.count);
        ASSERT_NE(equalizer, nullptr);
        EXPECT_EQ(equalizer->preampFX(), 0u);
        ASSERT_EQ(equalizer->filters().size(), c.filters.size());
        for (size_t i = 0; i < c.filters.size(); i++) {
            const KWParametricFilter& f = *equalizer->filters()[i];
            EXPECT_EQ(f.index(), i);
            EXPECT_EQ(f.type(), c.filters[i].type) << i;
            EXPECT_EQ(f.frequency(), c.filters[i].freq) << i;
            EXPECT_EQ(f.Q(), c.filters[i].Q) << i;
            EXPECT_EQ(f.gain(), 0.0f);
            EXPECT_EQ(f.bandWidth(), 0.0f);
            EXPECT_EQ(f.priority(), 0);
            const BASS_BFX_BQF params = effectParameters(f);
            EXPECT_EQ(params.lFilter, int(c.filters[i].type));
            EXPECT_EQ(params.fCenter, c.filters[i].freq);
            // Shelves hand their Q to the library as the slope field fS, the other types as fQ. So
            // the 0.9 of a type 8 filter is looked for in fS.
            EXPECT_EQ(c.filters[i].type >= 7 ? params.fS : params.fQ, c.filters[i].Q);
        }
        if (c.count == 4) {
            EXPECT_TRUE(log.contains("SET Filter: freq: 8192.00  - gain: 0.00 -  resGain: -5.28"))
                << "the high-pass cuts the lowest frequencies";
        }
    }
    // An equaliser refuses channel 0 with a null pointer, while a single filter can be made on it,
    // as a later test shows.
    EXPECT_EQ(KWParametricEQ::initWithChannel(0, 0, 4), nullptr);

    kw::LogCapture log;
    // Each frequency is four times the one before, so from 64 Hz, which is 2^6, 61 steps reach
    // 2^128, beyond the largest float. The creation must stop there instead of counting up to
    // INT64_MAX.
    auto huge = KWParametricEQ::initWithChannel(channel(), 0, INT64_MAX);
    ASSERT_NE(huge, nullptr);
    EXPECT_LT(huge->filters().size(), 100u) << "filters stop where their frequencies leave the numbers";
    EXPECT_TRUE(log.contains("filters asked"));
}

TEST_F(ParametricEQTest, SettingsDictionaryDefaultsAndACopy) {
    const kw::Dictionary settings{{"filters", std::vector<kw::Dictionary>{{}, {}, {}}}};
    auto equalizer = KWParametricEQ::initWithChannel(channel(), settings);
    ASSERT_NE(equalizer, nullptr);
    ASSERT_EQ(equalizer->filters().size(), 3u);
    // Types missing from the settings are filled in by position, here low shelf, peak and high
    // shelf, unlike the list that a bare count gives.
    const uint64_t types[] = {7, 6, 8};
    for (size_t i = 0; i < 3; i++) {
        const KWParametricFilter& f = *equalizer->filters()[i];
        EXPECT_EQ(f.type(), types[i]);
        EXPECT_EQ(f.frequency(), 1000.0f);
        EXPECT_EQ(f.gain(), 0.0f);
        EXPECT_EQ(f.Q(), i == 1 ? 0.0f : 0.9f) << "a shelf's Q becomes 0.9";
    }
    // The peaking filter got no Q and no bandwidth: it is applied, and drawn, at Q 0.7071.
    EXPECT_EQ(effectParameters(*equalizer->filters()[1]).fQ, 0.7071f);
    for (float hz = 20; hz < 20000; hz *= 1.5f) EXPECT_EQ(equalizer->response(hz), 0.0f) << hz;

    // The numbers are deliberately of mixed kinds, int, float and double, even for the same key,
    // so each key must be read by value whatever its type. Type 9 does not exist in the library:
    // the failure is logged, yet the filter stays in the list and is copied with the others.
    const kw::Dictionary shaped{{"filters", std::vector<kw::Dictionary>{
                                                {{"type", 0}, {"freq", 5000.0}, {"q", 0.5f}},
                                                {{"type", 6.0}, {"freq", 800}, {"gain", 4}, {"bw", 1.0}},
                                                {{"type", 9}},
                                            }}};
    kw::LogCapture log;
    auto source = KWParametricEQ::initWithChannel(channel(), shaped);
    EXPECT_TRUE(log.contains("Could not set parameters of Parametric EQ type: 9 error: 20"));
    // Set before the copy is made, so that the 0 dB expected of the copy below differs from the
    // source's value.
    source->setPreamp(5);
    auto copy = KWParametricEQ::initWithChannel(channel(), source);
    ASSERT_EQ(copy->filters().size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const KWParametricFilter &a = *source->filters()[i], &b = *copy->filters()[i];
        EXPECT_EQ(b.type(), a.type());
        EXPECT_EQ(b.frequency(), a.frequency());
        EXPECT_EQ(b.gain(), a.gain());
        EXPECT_EQ(b.Q(), a.Q());
        EXPECT_EQ(b.bandWidth(), a.bandWidth());
        EXPECT_EQ(b.index(), i);
    }
    EXPECT_EQ(copy->preamp(), 0.0f) << "the preamp is not copied";
    EXPECT_EQ(copy->preampFX(), 0u);
}

TEST_F(ParametricEQTest, PeakingFiltersByQOrBandwidthAndTheGainThreshold) {
    auto filter = KWParametricFilter::initWithChannel(channel());
    EXPECT_EQ(filter->samplingRate(), 44100.0f);
    filter->setType(BASS_BFX_BQF_PEAKINGEQ, 1000, 3, 0.05f, 1.5f);
    BASS_BFX_BQF params = effectParameters(*filter);
    // Only one of width and Q is handed over, the other being zeroed. Here the Q of 0.05 gives way
    // to the bandwidth, while further down a Q of 2 wins over the same bandwidth.
    EXPECT_EQ(params.fBandwidth, 1.5f);
    EXPECT_EQ(params.fQ, 0.0f);
    EXPECT_EQ(params.fGain, 3.0f);
    EXPECT_EQ(params.lChannel, -1);
    EXPECT_EQ(filter->bandWidth(), 1.5f);
    const HFX fx = filter->filterFx();

    // A gain as small as 0.15 dB is treated as none: both the stored and the applied value become
    // 0, whereas the 3 dB above went through unchanged.
    filter->setType(BASS_BFX_BQF_PEAKINGEQ, 1000, 0.15f, 2, 1.5f);
    params = effectParameters(*filter);
    EXPECT_EQ(filter->filterFx(), fx) << "one effect, updated in place";
    EXPECT_EQ(params.fQ, 2.0f);
    EXPECT_EQ(params.fBandwidth, 0.0f);
    EXPECT_EQ(filter->bandWidth(), 0.0f);
    EXPECT_EQ(filter->gain(), 0.0f);
    EXPECT_EQ(params.fGain, 0.0f);
}

TEST_F(ParametricEQTest, PreampComesAndGoesWithItsSize) {
    auto equalizer = KWParametricEQ::initWithChannel(channel(), 0, 0);
    auto volume = [&] {
        BASS_BFX_VOLUME v{-1, 0};
        EXPECT_TRUE(BASS_FXGetParameters(equalizer->preampFX(), &v));
        return v.fVolume;
    };
    equalizer->setPreamp(0.2f);
    EXPECT_EQ(equalizer->preampFX(), 0u);
    equalizer->setPreamp(6);
    // The handle is kept because `preampFX` returns 0 once the preamp is dropped, and the last
    // check needs the old handle to ask the library about it.
    const HFX fx = equalizer->preampFX();
    ASSERT_NE(fx, 0u);
    // The effect takes a linear factor, 10^(dB / 20): 6 dB is 10^0.3, about 1.995, and the 12 dB
    // limit is 10^0.6, about 3.98.
    EXPECT_NEAR(volume(), std::pow(10.0, 0.3), 1e-5);
    equalizer->setPreamp(20);
    EXPECT_EQ(equalizer->preampFX(), fx);
    EXPECT_NEAR(volume(), std::pow(10.0, 0.6), 1e-5) << "applied clamped to 12 dB";
    EXPECT_EQ(equalizer->preamp(), 20.0f);
    equalizer->setPreamp(0.1f);
    EXPECT_EQ(equalizer->preampFX(), 0u);
    BASS_BFX_VOLUME gone{-1, 0};
    EXPECT_FALSE(BASS_FXGetParameters(fx, &gone)) << "the effect left the channel";
}

TEST_F(ParametricEQTest, FiltersAreSetByIndexOrAppended) {
    auto equalizer = KWParametricEQ::initWithChannel(channel(), 0, 2);
    kw::LogCapture log;
    // An index equal to the number of filters appends, here the third filter at index 2. A lower
    // index changes the filter in place, and a higher one is refused with a log line.
    equalizer->setFilterAtIndex(2, BASS_BFX_BQF_PEAKINGEQ, 3000, 4, 1, 0);
    ASSERT_EQ(equalizer->filters().size(), 3u);
    EXPECT_EQ(equalizer->filters()[2]->index(), 2u);
    equalizer->setFilterAtIndex(0, BASS_BFX_BQF_LOWPASS, 9000, 0, 0.7f, 0);
    EXPECT_EQ(equalizer->filters().size(), 3u);
    EXPECT_EQ(equalizer->filters()[0]->type(), uint64_t(BASS_BFX_BQF_LOWPASS));
    equalizer->setFilterAtIndex(7, BASS_BFX_BQF_LOWPASS, 9000, 0, 0.7f, 0);
    EXPECT_EQ(equalizer->filters().size(), 3u) << "no gap in the list";
    EXPECT_TRUE(log.contains("setFilterAtIndex: no filter at index 7 (3 filters)"));
    EXPECT_EQ(equalizer->addFilterType(BASS_BFX_BQF_NOTCH, 50, 0, 4, 0), 3u);
}

TEST_F(ParametricEQTest, ResultingGainIsTheSumOfTheCurveOverItsLastFrequency) {
    auto equalizer = KWParametricEQ::initWithChannel(channel(), 0, 0);
    EXPECT_EQ(equalizer->resultingGain(), 0.0f);
    equalizer->addFilterType(BASS_BFX_BQF_PEAKINGEQ, 1000, 6, 1, 0);
    float sum = 0;
    // The steps must match those of `resultingGain` in float for the sums to agree. From 20 Hz the
    // loop takes 27 frequencies, the last near 18347 Hz, and the divisor below is the next one, 20
    // · 1.3^27, the first past 20000.
    for (float hz = 20; hz <= 20000; hz *= 1.3f) sum += equalizer->response(hz);
    EXPECT_FLOAT_EQ(equalizer->resultingGain(), sum / 23850.64f);
}

TEST_F(ParametricEQTest, AFilterWithoutAnEffectHasNoResponseAndAnUnknownTypeIsTheIdentity) {
    kw::LogCapture log;
    auto detached = KWParametricFilter::initWithChannel(0);
    ASSERT_NE(detached, nullptr);
    detached->setType(BASS_BFX_BQF_PEAKINGEQ, 1000, 6, 1, 0);
    EXPECT_TRUE(log.contains("Could not create Parametric EQ FX: 5"));
    EXPECT_EQ(detached->frequency(), 1000.0f) << "its values are stored";
    // Without an effect nothing is drawn, and the response is minus infinity even though frequency
    // and gain are stored.
    EXPECT_EQ(detached->response(1000), -std::numeric_limits<float>::infinity());

    // A filter changed to a type that does not exist leaves the channel and draws flat.
    const Clip clip = kw::test::fx::tone(1000, 0.3);
    kw::test::fx::DecodingMixer mixer(clip);
    auto equalizer = KWParametricEQ::initWithChannel(mixer.handle(), 0, 0);
    // The filter first gets a working effect, so that the change to type 11 has one to remove and
    // a handle that can be checked afterwards.
    equalizer->addFilterType(BASS_BFX_BQF_PEAKINGEQ, 1000, 9, 1, 0);
    const HFX fx = equalizer->filters()[0]->filterFx();
    equalizer->setFilterAtIndex(0, 11, 1000, 9, 1, 0);
    EXPECT_TRUE(log.contains("Could not set parameters of Parametric EQ type: 11 error: 20"));
    EXPECT_EQ(equalizer->filters()[0]->filterFx(), 0u);
    BASS_BFX_BQF gone{};
    EXPECT_FALSE(BASS_FXGetParameters(fx, &gone));
    // The refused filter is still in the list but counts as 0 dB, unlike the detached filter
    // above, and this matches the untouched samples compared below.
    EXPECT_EQ(equalizer->response(1000), 0.0f);
    std::vector<float> out = mixer.take(clip.frames());
    ASSERT_EQ(out.size(), clip.samples.size());
    EXPECT_EQ(0, std::memcmp(out.data(), clip.samples.data(), out.size() * sizeof(float)));
}

TEST(ParametricEQRenderedTest, AfterReleaseTheMixIsBitExact) {
    const Clip clip = kw::test::fx::tone(1000, 0.4);
    kw::test::fx::DecodingMixer mixer(clip);
    auto equalizer = KWParametricEQ::initWithChannel(mixer.handle(), 4, 4);
    equalizer->setFilterAtIndex(2, BASS_BFX_BQF_PEAKINGEQ, 1000, 6, 1, 0);
    // A count of frames, a tenth of a second, while the sizes of `head` and `tail` count samples
    // across both channels. The offsets below therefore use `head.size()`.
    const size_t shaped = kRate / 10;
    const std::vector<float> head = mixer.take(shaped);
    // Shows that the equaliser really altered the sound before its release. Without this the
    // comparison at the end would also pass for one that never did anything.
    EXPECT_NE(0, std::memcmp(head.data(), clip.samples.data(), head.size() * sizeof(float)));
    // This is the only owner, so the reset destroys the equaliser and takes its effects off the
    // mixer. The mixer then carries on from where `head` ended, and the rest must equal the clip
    // bit for bit, with no filter tail left in it.
    equalizer.reset();
    const std::vector<float> tail = mixer.take(clip.frames() - shaped);
    ASSERT_EQ(tail.size(), clip.samples.size() - head.size());
    EXPECT_EQ(0, std::memcmp(tail.data(), clip.samples.data() + head.size(), tail.size() * sizeof(float)));
}

}  // namespace
