// The engine's holders of audio-library handles: each freed once, from the channel it was put
// on, and callbacks that find their object only while it lives.
#include "engine/BassHandle.h"

#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> g_liveCalls{0};
std::atomic<int> g_goneCalls{0};

class Probe final : public kw::Object {
public:
    kw::bass::Sync sync;
    kw::bass::Dsp dsp;
    std::shared_ptr<Probe>* releaseFromCallback = nullptr;  // dropped by the callback when set
};

void countingSync(HSYNC, DWORD, DWORD, void* user) {
    auto probe = kw::bass::callbackTarget<Probe>(user);
    if (!probe) {
        ++g_goneCalls;
        return;
    }
    ++g_liveCalls;
    // Removing the sync, and releasing its object, from inside the sync's own call.
    if (probe->releaseFromCallback) {
        probe->sync.reset();
        probe->releaseFromCallback->reset();
    }
}

void countingDsp(HDSP, DWORD, void*, DWORD, void* user) {
    if (kw::bass::callbackTarget<Probe>(user))
        ++g_liveCalls;
    else
        ++g_goneCalls;
}

class BassHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        kw::test::initLibrary(false);
        g_liveCalls = 0;
        g_goneCalls = 0;
        tone_ = kw::test::toneFile(440, 44100, 1.0);
    }
    DWORD openTone() const {
        return BASS_StreamCreateFile(FALSE, tone_.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    }
    std::string tone_;
};

TEST_F(BassHandleTest, SyncReachesItsObjectOnlyWhileItLives) {
    kw::bass::Channel channel(openTone());
    ASSERT_TRUE(channel);
    const QWORD at = BASS_ChannelSeconds2Bytes(channel.get(), 0.1);

    auto probe = std::make_shared<Probe>();
    ASSERT_TRUE(probe->sync.set(channel.get(), BASS_SYNC_POS, at, countingSync, probe));
    kw::test::readFrames(channel.get(), 44100 / 5);
    EXPECT_EQ(g_liveCalls, 1);

    // A registration that outlives its object calls back with nothing to reach.
    kw::bass::Sync orphan;
    ASSERT_TRUE(orphan.set(channel.get(), BASS_SYNC_POS, at * 3, countingSync, probe));
    probe.reset();
    kw::test::readFrames(channel.get(), 44100 / 5);
    EXPECT_EQ(g_liveCalls, 1);
    EXPECT_EQ(g_goneCalls, 1);
}

TEST_F(BassHandleTest, SyncRemovedWithItsObjectFromInsideItsOwnCall) {
    kw::bass::Channel channel(openTone());
    auto probe = std::make_shared<Probe>();
    probe->releaseFromCallback = &probe;
    ASSERT_TRUE(probe->sync.set(channel.get(), BASS_SYNC_POS, BASS_ChannelSeconds2Bytes(channel.get(), 0.1),
                                countingSync, probe));
    kw::test::readFrames(channel.get(), 44100 / 2);
    EXPECT_EQ(g_liveCalls, 1);
    EXPECT_FALSE(probe);
}

TEST_F(BassHandleTest, ResetRemovesFromTheChannelItWasPutOn) {
    kw::bass::Channel first(openTone());
    kw::bass::Channel second(openTone());

    // An effect moved to another channel leaves the first one.
    kw::bass::Effect effect;
    ASSERT_TRUE(effect.set(first.get(), BASS_FX_BFX_VOLUME, 0));
    const DWORD onFirst = effect.get();
    ASSERT_TRUE(effect.set(second.get(), BASS_FX_BFX_VOLUME, 0));
    BASS_BFX_VOLUME params{};
    EXPECT_FALSE(BASS_FXGetParameters(onFirst, &params));
    EXPECT_EQ(effect.channel(), second.get());

    // A DSP runs until it is reset, and resetting it after its channel is gone is harmless.
    auto probe = std::make_shared<Probe>();
    ASSERT_TRUE(probe->dsp.set(first.get(), countingDsp, probe, 0));
    kw::test::readFrames(first.get(), 1024);
    EXPECT_GT(g_liveCalls, 0);
    probe->dsp.reset();
    const int calls = g_liveCalls;
    kw::test::readFrames(first.get(), 1024);
    EXPECT_EQ(g_liveCalls, calls);

    ASSERT_TRUE(probe->dsp.set(first.get(), countingDsp, probe, 0));
    const DWORD old = first.get();
    first.reset(openTone());  // frees the old channel, with the DSP on it
    BASS_CHANNELINFO info{};
    EXPECT_FALSE(BASS_ChannelGetInfo(old, &info));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    probe->dsp.reset();
    effect.reset();
    EXPECT_FALSE(effect);

    // Released handles are the caller's to free.
    const DWORD kept = second.release();
    EXPECT_FALSE(second);
    EXPECT_TRUE(BASS_ChannelGetInfo(kept, &info));
    BASS_StreamFree(kept);
}

}  // namespace
