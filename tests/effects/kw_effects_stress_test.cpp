// Effect units made, changed and released on one thread while the mixing thread renders
// through them: run under ThreadSanitizer, this finds any change of what a callback reads that
// is not made under the channel lock, and any callback that outlives its unit.
#include "effects/KWDSPBs2b.h"
#include "effects/KWGraphicEqualizer.h"

#include "tests/effects/effects_test_util.h"

#include <gtest/gtest.h>

#include <bs2b.h>
#include <dlfcn.h>

#include <atomic>

namespace {

// libbs2b is not built for ThreadSanitizer, so it cannot see the crossfeed's state shared
// between the unit's setter and the mixing thread. These stand-ins for the two calls that
// share it (bound in the engine library's place: the test exports its symbols) touch a plain
// variable of their own each time, which ThreadSanitizer does see: a new level set without
// the channel lock while a block is crossfed is reported as a race on it.
uint32_t g_levelSeen = 0;

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void bs2b_set_level(t_bs2bdp state, uint32_t level) {
    static const auto setLevel = real<void (*)(t_bs2bdp, uint32_t)>("bs2b_set_level");
    setLevel(state, level);
    g_levelSeen = level;
}

extern "C" void bs2b_cross_feed_f(t_bs2bdp state, float* samples, int frames) {
    static const auto crossFeed = real<void (*)(t_bs2bdp, float*, int)>("bs2b_cross_feed_f");
    const uint32_t level = g_levelSeen;
    EXPECT_NE(level, 0u);
    crossFeed(state, samples, frames);
}

namespace {

std::atomic<int> g_blocks{0};

void countBlocks(HDSP, DWORD, void*, DWORD, void*) { ++g_blocks; }

TEST(EffectUnitsStressTest, UnitsComeAndGoWhileTheMixerRenders) {
    kw::test::initLibrary(false);
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 5);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 50);
    ASSERT_TRUE(BASS_Init(int(kw::test::deviceNamed("Null Output")), kw::test::fx::kRate, 0, nullptr, nullptr));
    // No end flag: the mixer keeps rendering (silence after its source) until it is freed.
    const DWORD mixer = BASS_Mixer_StreamCreate(kw::test::fx::kRate, 2, BASS_SAMPLE_FLOAT);
    const DWORD source = BASS_StreamCreateFile(FALSE, kw::test::fx::writeClip(kw::test::fx::tone(440, 2.0)).c_str(), 0,
                                               0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_NE(BASS_ChannelSetDSP(mixer, countBlocks, nullptr, 5), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));

    for (int round = 0; round < 300; round++) {
        const int blocks = g_blocks;
        std::vector<double> gains(10);
        for (size_t band = 0; band < gains.size(); band++) gains[band] = double((round + int(band)) % 13) - 6;
        auto equalizer = KWGraphicEqualizer::initWithChannel(mixer, float(round % 7) - 3, gains);
        auto crossfeed = KWDSPBs2b::initWithChannel(mixer);
        crossfeed->setBS2BPreset(uint64_t(round % 3) + 1);
        crossfeed->setBS2BLastPriority(round % 2 == 0);
        // Let a block or two run through the units, then change them while they run.
        kw::test::waitFor([&] { return g_blocks > blocks; }, std::chrono::milliseconds(2000));
        crossfeed->setBS2BPreset(uint64_t(round + 1) % 3 + 1);
        equalizer->setEQGain(float(round % 5), uint64_t(round) % 10);
        crossfeed->setBS2BLastPriority(round % 2 != 0);
        if (round % 2) {
            equalizer.reset();
            crossfeed.reset();
        } else {
            crossfeed->setBS2BPreset(0);
            crossfeed.reset();
            equalizer.reset();
        }
    }
    EXPECT_GT(g_blocks, 300) << "the mixer rendered throughout";
    BASS_StreamFree(mixer);
    BASS_StreamFree(source);
    BASS_Free();
}

}  // namespace
