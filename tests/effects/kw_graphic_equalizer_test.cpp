// The graphic equaliser, measured on what the mixer renders through it.
#include "effects/KWGraphicEqualizer.h"

#include "platform/foundation/log.h"
#include "tests/effects/effects_test_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <complex>
#include <cstring>

using kw::test::fx::Clip;
using kw::test::fx::kRate;

namespace {

// Fault injection: the library's BASS_ChannelSetFX as the engine library calls it, refusing
// the next request for one effect type when asked to, and counting the requests per type.
std::atomic<DWORD> g_refuseType{0};
std::atomic<int> g_volumeRequests{0};
// Both counters run for the whole process and count refused requests too, so a test either
// compares with an earlier reading or sets them to zero first.
std::atomic<int> g_peakEqRequests{0};

}  // namespace

extern "C" HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
    using SetFX = HFX (*)(DWORD, DWORD, int);
    // RTLD_NEXT looks past this definition to the library's own; finding this one again would
    // recurse without end. Being static, the lookup is done once.
    static const auto real = reinterpret_cast<SetFX>(dlsym(RTLD_NEXT, "BASS_ChannelSetFX"));
    if (type == BASS_FX_BFX_VOLUME) ++g_volumeRequests;
    if (type == BASS_FX_BFX_PEAKEQ) ++g_peakEqRequests;
    // A copy, because a failed exchange overwrites its first argument with the value it found, and
    // `type` is still needed below.
    DWORD refused = type;
    // On a match the exchange puts 0 back in the same step, so one request is refused and the next
    // of that type goes through. 0 is what BASS returns when an effect cannot be set.
    if (g_refuseType.compare_exchange_strong(refused, 0)) return 0;
    return real(handle, type, priority);
}

namespace {

// Bands not named stay at 0 dB: {{5, 6}} gives 6 at index 5 and nine zeros. Band indices must be
// below 10, since the write is unchecked.
std::vector<double> bandGains(std::initializer_list<std::pair<size_t, double>> set) {
    std::vector<double> gains(10, 0.0);
    for (auto [band, gain] : set) gains[band] = gain;
    return gains;
}

// The gain in dB at `hz` of a peaking band as the usual biquad design defines it: `gain` at
// `centre`, half of it (in dB) `bandwidth` octaves apart, prewarped for the sampling rate.
double peakingBandDb(double centre, double gain, double bandwidth, double hz) {
    // `A` is the square root of the linear gain at the centre, hence 40 and not 20: for 6 dB it is
    // about 1.413, and its square about 1.995.
    const double A = std::pow(10.0, gain / 40), w0 = 2 * M_PI * centre / kRate;
    // The bandwidth in octaves becomes the width term here; the factor w0 / sin(w0) makes up for
    // the frequency warping of the digital filter, which grows towards half the sampling rate.
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2 * bandwidth * w0 / std::sin(w0));
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * hz / kRate);
    // At the centre everything but the alpha terms cancels, leaving alpha * A over alpha / A,
    // which is A squared: the full band gain.
    const std::complex<double> num = (1 + alpha * A) - 2 * std::cos(w0) * z + (1 - alpha * A) * z * z;
    const std::complex<double> den = (1 + alpha / A) - 2 * std::cos(w0) * z + (1 - alpha / A) * z * z;
    return 20 * std::log10(std::abs(num / den));
}

TEST(KWGraphicEqualizerTest, BandsAndPreampAreHeardAtTheirGains) {
    struct Case {
        const char* name;
        double hz;
        float preamp;
        std::vector<double> gains;
        double expectedDb, toleranceDb;
    } cases[] = {
        {"1024 Hz band +6 dB on a 1 kHz tone", 1000, 0, bandGains({{5, 6}}), peakingBandDb(1024, 6, 1.6, 1000), 0.05},
        {"1024 Hz band +6 dB leaves 32 Hz", 32, 0, bandGains({{5, 6}}), 0.0, 0.05},
        {"top band at 10 dB applies 11 dB at 16384 Hz", 16384, 0, bandGains({{9, 10}}), 11.0, 0.1},
        // Its 1.4 octaves, where the other bands have 1.6: 1 dB apart an octave down.
        {"top band at 10 dB, an octave down", 8192, 0, bandGains({{9, 10}}), peakingBandDb(16384, 11, 1.4, 8192), 0.1},
        {"top band at 10 dB, two octaves down", 4096, 0, bandGains({{9, 10}}), peakingBandDb(16384, 11, 1.4, 4096),
         0.1},
        {"-0.33 dB is applied", 1024, 0, bandGains({{5, -0.33}}), -0.33, 0.01},
        {"preamp -6 dB with flat bands", 440, -6, bandGains({}), -6.0, 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clip clip = kw::test::fx::tone(c.hz, 0.6);
        std::shared_ptr<KWGraphicEqualizer> equalizer;
        const std::vector<float> out = kw::test::fx::playThroughFileOutput(
            clip, [&](DWORD mixer) { equalizer = KWGraphicEqualizer::initWithChannel(mixer, c.preamp, c.gains); });
        ASSERT_NE(equalizer, nullptr);
        ASSERT_EQ(out.size(), clip.samples.size());
        for (unsigned side : {0u, 1u})
            EXPECT_NEAR(
                kw::test::fx::gainDb(kw::test::fx::side(clip.samples, 2, side), kw::test::fx::side(out, 2, side), c.hz),
                c.expectedDb, c.toleranceDb)
                << "side " << side;
        equalizer.reset();
    }
}

TEST(KWGraphicEqualizerTest, PreampScalesEverySampleAndReadsBackInDecibels) {
    const Clip clip = kw::test::fx::tone(440, 0.3);
    kw::test::fx::DecodingMixer mixer(clip);
    auto equalizer = KWGraphicEqualizer::initWithChannel(mixer.handle(), -6, bandGains({}));
    ASSERT_NE(equalizer, nullptr);
    EXPECT_NEAR(equalizer->preamp(), -6.0f, 1e-5);
    BASS_BFX_VOLUME volume{0, 0};
    ASSERT_TRUE(BASS_FXGetParameters(equalizer->fx_eq_preamp(), &volume));
    // -6 dB as a linear factor: 10 to the power -6/20 is 0.501187. The effect holds the factor,
    // while the unit speaks decibels.
    EXPECT_NEAR(volume.fVolume, 0.501187f, 1e-6);
    const std::vector<float> out = mixer.take(clip.frames());
    ASSERT_EQ(out.size(), clip.samples.size());
    // Exact equality holds because the factor used is the one read back from the effect and bands
    // at 0 dB leave the samples alone.
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], clip.samples[i] * volume.fVolume) << "sample " << i;
}

TEST(KWGraphicEqualizerTest, GainsReadBackAsAppliedAndGainsUnderTheThresholdAreNotHeard) {
    const Clip clip = kw::test::fx::tone(1024, 0.3);
    kw::test::fx::DecodingMixer mixer(clip);
    // Both gains are under the threshold. The -0.33 dB set later is applied, so the cut for
    // negative gains lies between -0.3 and -0.33.
    auto equalizer = KWGraphicEqualizer::initWithChannel(mixer.handle(), 0, bandGains({{4, 0.2}, {5, -0.3}}));
    ASSERT_NE(equalizer, nullptr);
    EXPECT_EQ(equalizer->filtersCount(), 10u);
    EXPECT_EQ(equalizer->gains(), std::vector<double>(10, 0.0));
    const std::vector<float> out = mixer.take(clip.frames());
    ASSERT_EQ(out.size(), clip.samples.size());
    EXPECT_EQ(0, std::memcmp(out.data(), clip.samples.data(), out.size() * sizeof(float)))
        << "0.2 and -0.3 dB are applied as 0";

    equalizer->setPreamp(0, bandGains({{2, 0.5}, {3, -0.33}, {9, 10}}));
    const std::vector<double> gains = equalizer->gains();
    // Compared as floats: the effect holds single precision, so -0.33 does not come back as the
    // same double.
    EXPECT_FLOAT_EQ(float(gains[2]), 0.5f);
    EXPECT_FLOAT_EQ(float(gains[3]), -0.33f);
    EXPECT_FLOAT_EQ(equalizer->gainForBand(9), 11.0f) << "the top band applies 1.1 times the gain";
    EXPECT_EQ(equalizer->gainForBand(10), 0.0f);
}

TEST(KWGraphicEqualizerTest, BandsKeepTheirCentresAndWidthsAndABandPastTheLastIsRefused) {
    const Clip clip = kw::test::fx::tone(1000, 0.1);
    kw::test::fx::DecodingMixer mixer(clip);
    auto equalizer = KWGraphicEqualizer::initWithChannel(mixer.handle(), 3, bandGains({{0, 1}, {9, 2}}));
    ASSERT_NE(equalizer, nullptr);
    const HFX bands = equalizer->fx_equalizer(), preamp = equalizer->fx_eq_preamp();
    auto band = [&](int number) {
        BASS_BFX_PEAKEQ params{};
        // BASS_FX fills the structure for the band named in `lBand`, so it has to be set before
        // the call.
        params.lBand = number;
        EXPECT_TRUE(BASS_FXGetParameters(bands, &params)) << "band " << number;
        return params;
    };
    for (int b = 0; b < 10; b++) {
        const BASS_BFX_PEAKEQ params = band(b);
        EXPECT_EQ(params.fCenter, float(kw_geq_fCenter[b]));
        // The top band is narrower than the rest. With fQ at 0 the width comes from the bandwidth,
        // and channel -1 means all channels.
        EXPECT_EQ(params.fBandwidth, b == 9 ? 1.4f : 1.6f);
        EXPECT_EQ(params.fQ, 0.0f);
        EXPECT_EQ(params.lChannel, -1);
    }
    // A band that exists keeps its centre and width: only its gain changes.
    BASS_BFX_PEAKEQ moved = band(3);
    // Written straight to the effect, with values unlike the table's 256 Hz and 1.6 octaves: if
    // setPreamp wrote these fields again, the checks below would see them revert.
    moved.fCenter = 300;
    moved.fBandwidth = 0.5f;
    ASSERT_TRUE(BASS_FXSetParameters(bands, &moved));
    equalizer->setPreamp(-2, bandGains({{3, 4}}));
    EXPECT_EQ(equalizer->fx_equalizer(), bands);
    EXPECT_EQ(equalizer->fx_eq_preamp(), preamp);
    EXPECT_EQ(band(3).fCenter, 300.0f);
    EXPECT_EQ(band(3).fBandwidth, 0.5f);
    EXPECT_EQ(band(3).fGain, 4.0f);
    EXPECT_NEAR(equalizer->preamp(), -2.0f, 1e-5);

    const std::vector<double> before = equalizer->gains();
    kw::LogCapture log;
    equalizer->setEQGain(6, 10);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Wrong GEQ filter Number in setEQGain"});
    EXPECT_EQ(equalizer->gains(), before);
    BASS_BFX_PEAKEQ eleventh{};
    eleventh.lBand = 10;
    EXPECT_FALSE(BASS_FXGetParameters(bands, &eleventh)) << "no band 10 was made";

    // A gains array longer than the bands: the ten are applied, the rest refused.
    kw::LogCapture longer;
    std::vector<double> eleven = bandGains({{1, 5}});
    eleven.push_back(7);
    auto second = KWGraphicEqualizer::initWithChannel(mixer.handle(), 0, eleven);
    ASSERT_NE(second, nullptr);
    EXPECT_FLOAT_EQ(second->gainForBand(1), 5.0f);
    EXPECT_EQ(longer.lines(), std::vector<std::string>{"Wrong GEQ filter Number in setEQGain"});
}

TEST(KWGraphicEqualizerTest, ChannelZeroGivesNoUnit) {
    const int before = g_volumeRequests + g_peakEqRequests;
    EXPECT_EQ(KWGraphicEqualizer::initWithChannel(0, -6, bandGains({{5, 6}})), nullptr);
    EXPECT_EQ(g_volumeRequests + g_peakEqRequests, before) << "no effect was asked for";
}

TEST(KWGraphicEqualizerTest, AfterReleaseTheMixIsBitExactAndReleaseAfterTheChannelIsHarmless) {
    const Clip clip = kw::test::fx::tone(1000, 0.5);
    kw::test::fx::DecodingMixer mixer(clip);
    auto equalizer = KWGraphicEqualizer::initWithChannel(mixer.handle(), -3, bandGains({{5, 9}, {6, -4}}));
    ASSERT_NE(equalizer, nullptr);
    // Copied now because the unit is gone when they are tried; a read through a removed effect's
    // handle has to fail.
    const HFX bands = equalizer->fx_equalizer(), preamp = equalizer->fx_eq_preamp();
    const size_t shaped = kRate / 5;
    const std::vector<float> head = mixer.take(shaped);
    ASSERT_EQ(head.size(), shaped * 2);
    // Without proof that the unit shaped the head, an identical tail would say nothing about the
    // release.
    EXPECT_NE(0, std::memcmp(head.data(), clip.samples.data(), head.size() * sizeof(float)));
    equalizer.reset();
    BASS_BFX_VOLUME volume{};
    EXPECT_FALSE(BASS_FXGetParameters(preamp, &volume)) << "the preamp left the channel";
    BASS_BFX_PEAKEQ band{};
    EXPECT_FALSE(BASS_FXGetParameters(bands, &band)) << "the bands left the channel";
    const std::vector<float> tail = mixer.take(clip.frames() - shaped);
    ASSERT_EQ(tail.size(), clip.samples.size() - head.size());
    EXPECT_EQ(0, std::memcmp(tail.data(), clip.samples.data() + head.size(), tail.size() * sizeof(float)));

    auto orphan = KWGraphicEqualizer::initWithChannel(mixer.handle(), -3, bandGains({{5, 9}}));
    ASSERT_NE(orphan, nullptr);
    mixer.free();
    orphan.reset();  // its effects went with the channel
}

TEST(KWGraphicEqualizerTest, ABandEffectRefusedOnceIsAddedAloneByTheNextCall) {
    const Clip clip = kw::test::fx::tone(32, 0.6);
    kw::test::fx::DecodingMixer mixer(clip);
    g_volumeRequests = 0;
    g_peakEqRequests = 0;
    // Arms the refusal for one band request; the volume effect has another type and is let
    // through, leaving the unit with half its effects.
    g_refuseType = BASS_FX_BFX_PEAKEQ;
    auto equalizer = KWGraphicEqualizer::initWithChannel(mixer.handle(), -6, bandGains({{0, 6}}));
    ASSERT_NE(equalizer, nullptr);
    EXPECT_NE(equalizer->fx_eq_preamp(), 0u);
    EXPECT_EQ(equalizer->fx_equalizer(), 0u);
    const size_t first = kRate / 5;
    // Though the volume effect exists and -6 dB was asked for, the output must equal the clip, so
    // the unit applies no part of its settings until both effects are there.
    const std::vector<float> untouched = mixer.take(first);
    EXPECT_EQ(0, std::memcmp(untouched.data(), clip.samples.data(), untouched.size() * sizeof(float)))
        << "nothing is applied while the band effect is missing";

    const HFX preamp = equalizer->fx_eq_preamp();
    // The bands are flat this time, so that the tone's level shows the preamp alone.
    equalizer->setPreamp(-6, bandGains({}));
    EXPECT_EQ(g_volumeRequests, 1) << "no second volume effect";
    // One request refused and one granted; the refused one counts because counting comes before
    // the refusal.
    EXPECT_EQ(g_peakEqRequests, 2);
    EXPECT_EQ(equalizer->fx_eq_preamp(), preamp);
    EXPECT_NE(equalizer->fx_equalizer(), 0u);
    const std::vector<float> rest = mixer.take(clip.frames() - first);
    const std::vector<float> expected(clip.samples.begin() + std::ptrdiff_t(untouched.size()), clip.samples.end());
    ASSERT_EQ(rest.size(), expected.size());
    // A second volume effect at the same gain would lower the tone by 12 dB instead of 6, well
    // outside the tolerance.
    EXPECT_NEAR(kw::test::fx::gainDb(kw::test::fx::side(expected, 2, 0), kw::test::fx::side(rest, 2, 0), 32), -6.0,
                0.001)
        << "the preamp applied once";
}

TEST(KWGraphicEqualizerTest, TablesAndPrioritiesAreExportedByTheEngineLibrary) {
    const uint64_t centres[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
    for (const char* name : {"kw_geq_fCenter", "kw_eq_fCenter"}) {
        // dlsym gives an untyped address, so nothing but this cast ties the element type to the
        // library's: the tables have to hold 64-bit integers for the bytes to match.
        const auto* table = static_cast<const uint64_t*>(dlsym(RTLD_DEFAULT, name));
        ASSERT_NE(table, nullptr) << name;
        EXPECT_EQ(0, std::memcmp(table, centres, sizeof centres)) << name;
    }
    // BASS runs higher priorities first, so the preamp at -1 comes before the bands at -2, and
    // both sit between the crossfeed's places at 0 and -10.
    const std::pair<const char*, int32_t> priorities[] = {{"kw_fx_geq_preamp_priority", -1},
                                                          {"kw_fx_geq_gains_priority", -2},
                                                          {"kw_fx_eq_preamp_priority", -1},
                                                          {"kw_fx_eq_gains_priority", -2}};
    for (auto [name, value] : priorities) {
        const auto* priority = static_cast<const int32_t*>(dlsym(RTLD_DEFAULT, name));
        ASSERT_NE(priority, nullptr) << name;
        EXPECT_EQ(*priority, value) << name;
    }
}

}  // namespace
