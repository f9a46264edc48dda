// The effect units allocate nothing on the library's mixing threads: a playing mixer runs the
// graphic and parametric equalisers and the crossfeed, changed from the main thread meanwhile.
// Replaces the allocator, so it runs without sanitizers.
#include "effects/KWDSPBs2b.h"
#include "effects/KWGraphicEqualizer.h"
#include "effects/KWParametricEQ.h"

#include "tests/effects/effects_test_util.h"
#include "tests/support/allocation_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

std::atomic<bool> g_opened{false};

TEST(EffectUnitsNoAllocTest, UnitsAllocateNothingOnTheMixingThreads) {
    using kw::test::allocations::mixingThreads;
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    ASSERT_TRUE(BASS_Init(0, kw::test::fx::kRate, 0, nullptr, nullptr));
    const DWORD mixer =
        BASS_Mixer_StreamCreate(kw::test::fx::kRate, 2, DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_MIXER_END));
    const DWORD source = BASS_StreamCreateFile(FALSE, kw::test::fx::writeClip(kw::test::fx::tone(440, 4.0)).c_str(), 0,
                                               0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_CHAN_NORAMPIN));
    auto graphic = KWGraphicEqualizer::initWithChannel(mixer, -3, std::vector<double>{3, -2, 0, 1, 4, 6, -6, 2, 0, 5});
    auto crossfeed = KWDSPBs2b::initWithChannel(mixer);
    crossfeed->setBS2BPreset(1);
    auto parametric = KWParametricEQ::initWithChannel(mixer, 4, 4);
    parametric->setFilterAtIndex(2, BASS_BFX_BQF_PEAKINGEQ, 1000, 6, 0.05f, 1.5f);
    // The window opens once the mixer has played a while and closes before its end.
    BASS_ChannelSetSync(
        mixer, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(mixer, 1.0),
        [](HSYNC, DWORD, DWORD, void*) {
            kw::test::allocations::mixingThreads.counting = true;
            g_opened = true;
        },
        nullptr);
    BASS_ChannelSetSync(
        mixer, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(mixer, 3.5),
        [](HSYNC, DWORD, DWORD, void*) { kw::test::allocations::mixingThreads.counting = false; }, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    ASSERT_TRUE(kw::test::waitFor([] { return g_opened.load(); }, std::chrono::seconds(60)));
    // Changes made while the window is open: new levels, gains, a move to the end of the chain.
    for (int round = 0; mixingThreads.counting && round < 50; round++) {
        crossfeed->setBS2BPreset(uint64_t(round % 3) + 1);
        crossfeed->setBS2BLastPriority(round % 2 == 0);
        graphic->setEQGain(float(round % 9) - 4, uint64_t(round) % 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(kw::test::waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; },
                                  std::chrono::seconds(60)));
    EXPECT_FALSE(mixingThreads.counting);
    EXPECT_EQ(mixingThreads.total(), 0);
    parametric.reset();
    crossfeed.reset();
    graphic.reset();
    BASS_StreamFree(mixer);
    BASS_StreamFree(source);
    BASS_Free();
}

}  // namespace
