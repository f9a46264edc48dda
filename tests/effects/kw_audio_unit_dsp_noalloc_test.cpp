// The graph effect allocates nothing on the library's mixing threads: every allocation of the
// process is counted by thread while a playing stream runs a graph of two converters and a
// gain node. Replaces the allocator, so it runs without sanitizers.
#include "effects/KWAudioUnitDSP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"
#include "tests/platform/audiotoolbox/test_units.h"
#include "tests/support/allocation_counter.h"

namespace {
using kw::test::allocations::mixingThreads;
std::atomic<bool> g_opened{false};
}  // namespace

using namespace kw::test;

namespace {

TEST(GraphEffect, AllocatesNothingOnTheMixingThreads) {
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(440, 48000, 4.0, 0.25f, 2).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_NE(ch, 0u);
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    Float32 half = 0.5f;
    ASSERT_EQ(AudioUnitSetProperty(host.unit(3), kGainProperty, kAudioUnitScope_Global, 0, &half, sizeof half), noErr);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(host.graph);
    ASSERT_TRUE(unit->enabled());
    // The window opens once the stream has played a while and closes before its end.
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 1.0),
        [](HSYNC, DWORD, DWORD, void*) {
            mixingThreads.counting = true;
            g_opened = true;
        },
        nullptr);
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 3.5),
        [](HSYNC, DWORD, DWORD, void*) { mixingThreads.counting = false; }, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (BASS_ChannelIsActive(ch) == BASS_ACTIVE_PLAYING && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(g_opened);
    EXPECT_FALSE(mixingThreads.counting);
    EXPECT_TRUE(unit->enabled());
    EXPECT_GE(unit->au_currentSampleTime(), 3.5 * 48000) << "the graph rendered the stream";
    EXPECT_EQ(mixingThreads.total(), 0);
    unit.reset();
    BASS_StreamFree(ch);
    BASS_Free();
}

}  // namespace
