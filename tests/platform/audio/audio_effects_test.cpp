// The chain of DSPs and effects, measured on generated tones.
#include <complex>
#include <cstring>

#include "platform/audio/channel_chain.h"
#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;

namespace {

constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

DWORD openTone(double hz, unsigned rate = 44100) {
    initLibrary();
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(hz, rate).c_str(), 0, 0, kDecodeFloat);
    EXPECT_NE(ch, 0u);
    return ch;
}

// Level change in dB that a setup applied to the channel gives on a tone, from the steady part.
template <typename Setup>
double gainOn(double hz, Setup setup, unsigned rate = 44100) {
    DWORD plain = openTone(hz, rate), shaped = openTone(hz, rate);
    setup(shaped);
    std::vector<float> a = readAll(plain), b = readAll(shaped);
    BASS_StreamFree(plain);
    BASS_StreamFree(shaped);
    return dB(rms(b, rate / 5) / rms(a, rate / 5));
}

HFX peakBand(DWORD ch, float centre, float gain, float bandwidth = 1.0f) {
    HFX fx = BASS_ChannelSetFX(ch, BASS_FX_BFX_PEAKEQ, 0);
    EXPECT_NE(fx, 0u);
    BASS_BFX_PEAKEQ p{0, bandwidth, 0, centre, gain, -1};
    EXPECT_TRUE(BASS_FXSetParameters(fx, &p));
    return fx;
}

HFX biquad(DWORD ch, int type, float centre, float q = 0.707f) {
    HFX fx = BASS_ChannelSetFX(ch, BASS_FX_BFX_BQF, 0);
    BASS_BFX_BQF p{type, centre, 0, 0, q, 0, -1};
    EXPECT_TRUE(BASS_FXSetParameters(fx, &p));
    return fx;
}

TEST(PeakEq, BandRaisesItsCentreAndLeavesFarFrequencies) {
    auto boost = [](DWORD ch) { peakBand(ch, 1024, 6); };
    EXPECT_NEAR(gainOn(1000, boost), 6.0, 0.5);
    EXPECT_NEAR(gainOn(100, boost), 0.0, 0.5);
    EXPECT_NEAR(gainOn(1000, [](DWORD ch) { peakBand(ch, 1024, -6); }), -6.0, 0.5);
}

TEST(PeakEq, StereoBandsShapeBothSidesAlikeAndHonourTheChannelMask) {
    initLibrary();
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(1000, 44100, 1.0, 0.25f, 2).c_str(), 0, 0, kDecodeFloat);
    HFX fx = peakBand(ch, 1024, 6);
    BASS_BFX_PEAKEQ right{1, 1.0f, 0, 1024, -6, 2};  // a second band on the right side only
    ASSERT_TRUE(BASS_FXSetParameters(fx, &right));
    std::vector<float> out = readAll(ch);
    std::vector<float> left, rightSide;
    for (size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]), rightSide.push_back(out[i + 1]);
    double plain = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(dB(rms(left, 8820) / plain), 6.0, 0.5);
    EXPECT_NEAR(dB(rms(rightSide, 8820) / plain), 0.0, 0.5) << "+6 then -6 on the right";
    BASS_StreamFree(ch);
}

TEST(PeakEq, BandsAreMadeOnSetAndReadBackOnlyWhenTheyExist) {
    DWORD ch = openTone(1000);
    HFX fx = peakBand(ch, 1024, 3);
    BASS_BFX_PEAKEQ p{};
    p.lBand = 4;
    EXPECT_FALSE(BASS_FXGetParameters(fx, &p)) << "band 4 was never set";
    p = BASS_BFX_PEAKEQ{4, 0, 2.0f, 8000, -3, -1};
    EXPECT_TRUE(BASS_FXSetParameters(fx, &p));
    BASS_BFX_PEAKEQ back{};
    back.lBand = 4;
    ASSERT_TRUE(BASS_FXGetParameters(fx, &back));
    EXPECT_EQ(back.fQ, 2.0f);
    EXPECT_EQ(back.fCenter, 8000.0f);
    back = {};
    ASSERT_TRUE(BASS_FXGetParameters(fx, &back));
    EXPECT_EQ(back.fGain, 3.0f);
    BASS_StreamFree(ch);
    EXPECT_FALSE(BASS_FXGetParameters(fx, &back)) << "effects go with their channel";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(Biquad, LowPassCutsAboveItsCentreAndEveryShapeStaysStableAtNyquist) {
    EXPECT_LT(gainOn(10000, [](DWORD ch) { biquad(ch, BASS_BFX_BQF_LOWPASS, 1000); }), -20.0);
    EXPECT_NEAR(gainOn(100, [](DWORD ch) { biquad(ch, BASS_BFX_BQF_LOWPASS, 1000); }), 0.0, 0.5);
    EXPECT_LT(gainOn(100, [](DWORD ch) { biquad(ch, BASS_BFX_BQF_HIGHPASS, 1000); }), -20.0);
    for (int type = BASS_BFX_BQF_LOWPASS; type <= BASS_BFX_BQF_HIGHSHELF; type++) {
        for (float centre : {21000.0f, 22050.0f, 30000.0f}) {
            DWORD ch = openTone(5000);
            HFX fx = BASS_ChannelSetFX(ch, BASS_FX_BFX_BQF, 0);
            BASS_BFX_BQF p{type, centre, 6, 1, 0, 0, -1};
            ASSERT_TRUE(BASS_FXSetParameters(fx, &p));
            std::vector<float> out = readAll(ch);
            float peak = 0;
            for (float s : out) {
                ASSERT_TRUE(std::isfinite(s));
                peak = std::max(peak, std::fabs(s));
            }
            EXPECT_LT(peak, 2.0f) << "type " << type << " at " << centre;
            BASS_StreamFree(ch);
        }
    }
    EXPECT_NEAR(gainOn(1000, [](DWORD ch) { peakBand(ch, 30000, 12); }), 0.0, 0.01) << "a band above Nyquist";
}

// The biquad effect's peaking band and shelves are the prewarped bilinear transforms of their
// analog sections (an equaliser draws its curve from the same sections): the gain heard at a
// frequency is the section's magnitude at the prewarped frequency.
TEST(Biquad, PeakingAndShelvesFollowTheirAnalogSections) {
    struct Case {
        const char* name;
        BASS_BFX_BQF params;
        // |H(jw)| of the section for a boost of linear gain V, at w relative to the centre.
        double (*section)(double w, double V, double width);
        double width;  // Q, or the shelf's damping
    } cases[] = {
        {"peaking +9 dB, Q 0.7",
         {BASS_BFX_BQF_PEAKINGEQ, 1000, 9, 0, 0.7f, 0, -1},
         [](double w, double V, double q) {
             return std::abs(std::complex<double>(1 - w * w, V * w / q) / std::complex<double>(1 - w * w, w / q));
         },
         0.7},
        {"peaking -9 dB, Q 2",
         {BASS_BFX_BQF_PEAKINGEQ, 1000, -9, 0, 2, 0, -1},
         [](double w, double V, double q) {
             return std::abs(std::complex<double>(1 - w * w, w / q) / std::complex<double>(1 - w * w, V * w / q));
         },
         2},
        {"low shelf +6 dB, slope 0.9",
         {BASS_BFX_BQF_LOWSHELF, 500, 6, 0, 0, 0.9f, -1},
         [](double w, double V, double d) {
             return std::abs(std::complex<double>(V - w * w, std::sqrt(V) * d * w) /
                             std::complex<double>(1 - w * w, d * w));
         },
         1 / (0.9 - 0.293)},
        {"high shelf +6 dB, slope 1",
         {BASS_BFX_BQF_HIGHSHELF, 4000, 6, 0, 0, 1, -1},
         [](double w, double V, double d) {
             return std::abs(std::complex<double>(1 - V * w * w, std::sqrt(V) * d * w) /
                             std::complex<double>(1 - w * w, d * w));
         },
         1 / (1 - 0.293)},
        {"high shelf -6 dB, slope 0.5",
         {BASS_BFX_BQF_HIGHSHELF, 4000, -6, 0, 0, 0.5f, -1},
         [](double w, double V, double d) {
             return std::abs(std::complex<double>(1 - w * w, d * w) /
                             std::complex<double>(1 - V * w * w, std::sqrt(V) * d * w));
         },
         1 / (0.5 - 0.293)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double V = std::pow(10.0, std::fabs(c.params.fGain) / 20);
        for (double hz : {125.0, 500.0, 1000.0, 2000.0, 4000.0, 12000.0}) {
            const double w = std::tan(M_PI * hz / 44100) / std::tan(M_PI * c.params.fCenter / 44100);
            const double expected = dB(c.section(w, V, c.width));
            EXPECT_NEAR(gainOn(hz,
                               [&](DWORD ch) {
                                   HFX fx = BASS_ChannelSetFX(ch, BASS_FX_BFX_BQF, 0);
                                   EXPECT_TRUE(BASS_FXSetParameters(fx, &c.params));
                               }),
                        expected, 0.05)
                << hz << " Hz";
        }
    }
}

TEST(Volume, GlobalAndPerChannelGainsMultiply) {
    EXPECT_NEAR(gainOn(440,
                       [](DWORD ch) {
                           HFX fx = BASS_ChannelSetFX(ch, BASS_FX_BFX_VOLUME, 0);
                           BASS_BFX_VOLUME v{0, 0.5f};
                           BASS_FXSetParameters(fx, &v);
                           v = {-1, 0.5f};
                           BASS_FXSetParameters(fx, &v);
                           BASS_BFX_VOLUME back{0, 0};
                           BASS_FXGetParameters(fx, &back);
                           EXPECT_EQ(back.fVolume, 0.5f);
                       }),
                dB(0.25), 0.01);
}

// Clips at 0.1: a step that does not commute with a gain, so the order is audible.
void clipDsp(HDSP, DWORD, void* buffer, DWORD length, void*) {
    auto* s = static_cast<float*>(buffer);
    for (DWORD i = 0; i < length / 4; i++) s[i] = std::clamp(s[i], -0.1f, 0.1f);
}

std::vector<float> chainOutput(int clipPriority, int volumePriority) {
    DWORD ch = openTone(440);
    BASS_ChannelSetDSP(ch, clipDsp, nullptr, clipPriority);
    HFX fx = BASS_ChannelSetFX(ch, BASS_FX_BFX_VOLUME, volumePriority);
    BASS_BFX_VOLUME v{0, 0.5f};
    BASS_FXSetParameters(fx, &v);
    std::vector<float> out = readAll(ch);
    BASS_StreamFree(ch);
    return out;
}

TEST(Chain, HigherPriorityRunsFirstAndTiesKeepInsertionOrder) {
    double clipFirst = rms(chainOutput(2, 1)), volumeFirst = rms(chainOutput(1, 2));
    EXPECT_NEAR(clipFirst, 0.5 * rms(chainOutput(2, 2)) / 0.5, 1e-6) << "a tie runs the DSP added first first";
    EXPECT_LT(clipFirst, volumeFirst * 0.7);
}

TEST(Chain, RemovingEveryEffectGivesTheInputBitForBit) {
    DWORD plain = openTone(440), ch = openTone(440);
    HFX eq = peakBand(ch, 440, 9);
    HFX lp = biquad(ch, BASS_BFX_BQF_LOWPASS, 300);
    HFX vol = BASS_ChannelSetFX(ch, BASS_FX_BFX_VOLUME, 3);
    HDSP dsp = BASS_ChannelSetDSP(ch, clipDsp, nullptr, 1);
    std::vector<float> shaped = readFrames(ch, 1000);
    EXPECT_NE(0, std::memcmp(shaped.data(), readFrames(plain, 1000).data(), 4000));
    EXPECT_TRUE(BASS_ChannelRemoveFX(ch, eq));
    EXPECT_TRUE(BASS_ChannelRemoveFX(ch, lp));
    EXPECT_TRUE(BASS_ChannelRemoveFX(ch, vol));
    EXPECT_FALSE(BASS_ChannelRemoveFX(ch, dsp)) << "a DSP is not an effect";
    EXPECT_TRUE(BASS_ChannelRemoveDSP(ch, dsp));
    EXPECT_FALSE(BASS_ChannelRemoveFX(ch, eq));
    std::vector<float> a = readAll(plain), b = readAll(ch);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4));
    EXPECT_EQ(BASS_ChannelSetFX(ch, 0x12345, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    BASS_StreamFree(plain);
    BASS_StreamFree(ch);
}

std::vector<std::pair<int, DWORD>> chainOf(DWORD ch) {
    KWAUDIO_CHAINITEM items[16];
    DWORD n = KWAudio_ChannelGetChain(ch, items, 16);
    EXPECT_NE(n, DWORD(-1));
    std::vector<std::pair<int, DWORD>> out;
    for (DWORD i = 0; i < n && i < 16; i++) out.emplace_back(items[i].priority, items[i].type);
    return out;
}

TEST(Chain, ReadBackListsTheMembersInRunningOrder) {
    DWORD ch = openTone(440);
    HDSP last = BASS_ChannelSetDSP(ch, clipDsp, nullptr, -10);
    HFX bands = BASS_ChannelSetFX(ch, BASS_FX_BFX_PEAKEQ, -2);
    HDSP first = BASS_ChannelSetDSP(ch, clipDsp, nullptr, 0);
    BASS_ChannelSetFX(ch, BASS_FX_BFX_VOLUME, -1);
    BASS_ChannelSetFX(ch, BASS_FX_BFX_VOLUME, 1);
    HDSP tie = BASS_ChannelSetDSP(ch, clipDsp, nullptr, 0);
    using Chain = std::vector<std::pair<int, DWORD>>;
    EXPECT_EQ(
        chainOf(ch),
        (Chain{{1, BASS_FX_BFX_VOLUME}, {0, 0}, {0, 0}, {-1, BASS_FX_BFX_VOLUME}, {-2, BASS_FX_BFX_PEAKEQ}, {-10, 0}}));
    KWAUDIO_CHAINITEM items[6];
    ASSERT_EQ(KWAudio_ChannelGetChain(ch, items, 6), 6u);
    EXPECT_EQ(items[1].handle, first) << "ties in the order they were added";
    EXPECT_EQ(items[2].handle, tie);
    EXPECT_EQ(items[5].handle, last);

    BASS_ChannelRemoveDSP(ch, first);
    BASS_ChannelRemoveFX(ch, bands);
    EXPECT_EQ(chainOf(ch), (Chain{{1, BASS_FX_BFX_VOLUME}, {0, 0}, {-1, BASS_FX_BFX_VOLUME}, {-10, 0}}));
    EXPECT_EQ(KWAudio_ChannelGetChain(ch, nullptr, 0), 4u) << "the count alone";
    EXPECT_EQ(KWAudio_ChannelGetChain(ch, items, 2), 4u) << "the whole count, two filled";
    EXPECT_EQ(items[1].handle, tie);
    EXPECT_EQ(KWAudio_ChannelGetChain(ch, nullptr, 3), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    BASS_StreamFree(ch);
    EXPECT_EQ(KWAudio_ChannelGetChain(ch, items, 6), DWORD(-1)) << "freed: no channel";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(Chain, ADspMayRemoveItselfAndAddAnotherWhileTheChainRuns) {
    DWORD ch = openTone(440);
    struct State {
        DWORD ch;
        HDSP self = 0;
        int calls = 0;
    } st{ch};
    st.self = BASS_ChannelSetDSP(
        ch,
        [](HDSP h, DWORD c, void*, DWORD, void* user) {
            auto* s = static_cast<State*>(user);
            s->calls++;
            EXPECT_TRUE(BASS_ChannelRemoveDSP(c, h));
            EXPECT_NE(BASS_ChannelSetDSP(c, clipDsp, nullptr, 0), 0u);
        },
        &st, 5);
    readFrames(ch, 1000);
    std::vector<float> out = readFrames(ch, 1000);
    EXPECT_EQ(st.calls, 1);
    float peak = 0;
    for (float s : out) peak = std::max(peak, std::fabs(s));
    EXPECT_FLOAT_EQ(peak, 0.1f) << "the DSP added from inside runs from the next block";
    BASS_StreamFree(ch);
}

}  // namespace
