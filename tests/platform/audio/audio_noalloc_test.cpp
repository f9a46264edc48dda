// The mixing threads (the update threads that fill the playback buffers and the device's mixing
// thread) allocate nothing in steady state: every allocation of the process is counted by
// thread, and a stream with effects, DSP, syncs, a slide and a seek plays while we count.
// Replaces the allocator, so it runs without sanitizers.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"
#include "tests/support/allocation_counter.h"

namespace {
using kw::test::allocations::mixingThreads;
std::atomic<bool> g_counted{false};
std::atomic<bool> g_seeked{false};
}  // namespace

using namespace kw::test;

namespace {

void noop(HDSP, DWORD, void*, DWORD, void*) {}
void nothing(HSYNC, DWORD, DWORD, void*) {}

TEST(MixingThread, AllocatesNothingWhilePlaying) {
    // On the real clock: the seek below is made from this thread while the window is open, and
    // on the fast clock the whole window can pass while a busy machine keeps this thread waiting.
    unsetenv("KWAUDIO_CLOCK");
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    BASS_PluginLoad((pluginDir() + "/libbassflac.so").c_str(), 0);
    mixingThreads.reset();
    g_seeked = false;
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_NE(ch, 0u);
    // Volume effect, ten equaliser bands, a DSP, position syncs of both kinds, a slide, and a
    // rate that needs resampling.
    HFX vol = BASS_ChannelSetFX(ch, BASS_FX_BFX_VOLUME, 2);
    BASS_BFX_VOLUME v{0, 0.7f};
    BASS_FXSetParameters(vol, &v);
    HFX eq = BASS_ChannelSetFX(ch, BASS_FX_BFX_PEAKEQ, 1);
    for (int b = 0; b < 10; b++) {
        BASS_BFX_PEAKEQ p{b, 1.0f, 0, 32.0f * float(1 << b), 3, -1};
        BASS_FXSetParameters(eq, &p);
    }
    BASS_ChannelSetDSP(ch, noop, nullptr, 0);
    for (int i = 1; i < 8; i++)
        BASS_ChannelSetSync(ch, BASS_SYNC_POS, BASS_ChannelSeconds2Bytes(ch, i * 0.5), nothing, nullptr);
    BASS_ChannelSetSync(ch, BASS_SYNC_END, 0, nothing, nullptr);
    // Counting opens once the mix has run for a while: mix-time syncs come a buffer (0.5 s)
    // before the mixing thread plays their frames. It closes near the end, but only once the
    // seek below has been made, so that the refill after the seek is always counted.
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 1.0),
        [](HSYNC, DWORD, DWORD, void*) { mixingThreads.counting = true; }, nullptr);
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 3.9),
        [](HSYNC, DWORD, DWORD, void*) {
            if (g_seeked) mixingThreads.counting = false;
        },
        nullptr);
    BASS_ChannelSetAttribute(ch, BASS_ATTRIB_VOL, 0.2f);
    BASS_ChannelSlideAttribute(ch, BASS_ATTRIB_VOL, 1.0f, 2000);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    // A seek back while counting: the buffer is flushed and filled again.
    ASSERT_TRUE(waitFor([] { return mixingThreads.counting.load(); })) << "the counting window opened";
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, BASS_ChannelSeconds2Bytes(ch, 1.1), BASS_POS_BYTE));
    g_seeked = true;
    EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) != BASS_ACTIVE_PLAYING; }, std::chrono::seconds(60)))
        << "the stream played to its end";
    EXPECT_FALSE(mixingThreads.counting) << "the counting window closed";
    EXPECT_EQ(mixingThreads.total(), 0) << "allocations on the update threads " << mixingThreads.onUpdateThreads
                                        << ", on the mixing thread " << mixingThreads.onMixThread;
    BASS_Free();
}

TEST(MixingThread, AllocatesNothingWhileAMixerPlays) {
    setenv("KWAUDIO_CLOCK", "fast", 1);
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    BASS_PluginLoad((pluginDir() + "/libbassflac.so").c_str(), 0);
    mixingThreads.reset();
    g_counted = false;
    // Two sources, one resampled, with a matrix; mixer-side syncs of both kinds, a source slide,
    // a stall sync and a volume effect on the mixer; a third source waiting in the mixer until a
    // mix-time sync lets it in (the engine's gapless and cross-fade joins).
    DWORD mixer = BASS_Mixer_StreamCreate(48000, 2, DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_MIXER_END));
    DWORD a = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0,
                                    BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    DWORD b = BASS_StreamCreateFile(FALSE, fixture("ramp-48k-2ch.flac").c_str(), 0, 0,
                                    BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a, 0));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b, DWORD(BASS_MIXER_CHAN_MATRIX) | DWORD(BASS_MIXER_CHAN_NORAMPIN)));
    const float swap[] = {0, 1, 1, 0};
    BASS_Mixer_ChannelSetMatrix(b, swap);
    static DWORD waiting;
    // At the mixer's rate: a resampler's first blocks allocate inside libsoxr.
    waiting = BASS_StreamCreateFile(FALSE, fixture("ramp-48k-2ch.flac").c_str(), 0, 0,
                                    BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, waiting, BASS_MIXER_CHAN_PAUSE));
    BASS_Mixer_ChannelSetSync(
        a, DWORD(BASS_SYNC_POS) | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(a, 2.0),
        [](HSYNC, DWORD, DWORD, void*) { BASS_Mixer_ChannelFlags(waiting, 0, BASS_MIXER_CHAN_PAUSE); }, nullptr);
    BASS_ChannelSetFX(mixer, BASS_FX_BFX_VOLUME, 1);
    BASS_ChannelSetSync(mixer, BASS_SYNC_STALL, 0, nothing, nullptr);
    for (int i = 1; i < 8; i++)
        BASS_Mixer_ChannelSetSync(a, BASS_SYNC_POS, BASS_ChannelSeconds2Bytes(a, i * 0.5), nothing, nullptr);
    BASS_Mixer_ChannelSetSync(b, BASS_SYNC_END, 0, nothing, nullptr);
    BASS_Mixer_ChannelSetSync(
        a, DWORD(BASS_SYNC_POS) | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(a, 0.5),
        [](HSYNC, DWORD, DWORD, void*) {
            mixingThreads.counting = true;
            g_counted = true;
        },
        nullptr);
    BASS_Mixer_ChannelSetSync(
        a, DWORD(BASS_SYNC_POS) | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(a, 3.9),
        [](HSYNC, DWORD, DWORD, void*) { mixingThreads.counting = false; }, nullptr);
    BASS_ChannelSetAttribute(b, BASS_ATTRIB_VOL, 0.2f);
    BASS_ChannelSlideAttribute(b, BASS_ATTRIB_VOL, 1.0f, 2000);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) != BASS_ACTIVE_PLAYING; }, std::chrono::seconds(60)))
        << "the mix played to its end";
    EXPECT_TRUE(g_counted) << "the counting window opened";
    EXPECT_FALSE(mixingThreads.counting) << "the counting window closed";
    EXPECT_EQ(mixingThreads.total(), 0) << "allocations on the update threads " << mixingThreads.onUpdateThreads
                                        << ", on the mixing thread " << mixingThreads.onMixThread;
    BASS_Free();
}

}  // namespace
