// The holders of audio-library handles: each freed once, from the channel it was put on;
// callbacks that find their object only while it lives; a channel's lock held for a scope; and
// the hop to the main queue for an object that may be gone by then.
#include "platform/audio/holders.h"

#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

class HoldersTest : public ::testing::Test {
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

TEST_F(HoldersTest, SyncReachesItsObjectOnlyWhileItLives) {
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

TEST_F(HoldersTest, SyncRemovedWithItsObjectFromInsideItsOwnCall) {
    kw::bass::Channel channel(openTone());
    auto probe = std::make_shared<Probe>();
    probe->releaseFromCallback = &probe;
    ASSERT_TRUE(probe->sync.set(channel.get(), BASS_SYNC_POS, BASS_ChannelSeconds2Bytes(channel.get(), 0.1),
                                countingSync, probe));
    kw::test::readFrames(channel.get(), 44100 / 2);
    EXPECT_EQ(g_liveCalls, 1);
    EXPECT_FALSE(probe);
}

TEST_F(HoldersTest, ResetRemovesFromTheChannelItWasPutOn) {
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

TEST_F(HoldersTest, EffectRefusedRemovalStaysHeld) {
    kw::bass::Channel channel(openTone());
    kw::bass::Effect effect;
    ASSERT_TRUE(effect.set(channel.get(), BASS_FX_BFX_VOLUME, 0));
    const DWORD fx = effect.get();
    EXPECT_TRUE(effect.remove());
    EXPECT_FALSE(effect);
    BASS_BFX_VOLUME params{};
    EXPECT_FALSE(BASS_FXGetParameters(fx, &params)) << "off the channel";
    EXPECT_TRUE(effect.remove()) << "nothing held: nothing to refuse";

    // Its channel gone first: the library refuses, the holder keeps it; a reset forgets it.
    ASSERT_TRUE(effect.set(channel.get(), BASS_FX_BFX_VOLUME, 0));
    channel.reset();
    EXPECT_FALSE(effect.remove());
    EXPECT_TRUE(effect);
    effect.reset();
    EXPECT_FALSE(effect);
}

// Whether another thread takes the channel's lock (and gives it back) within `wait`. A thread
// refused keeps waiting for the lock on its own, and takes it once it is free.
bool lockableElsewhere(DWORD channel, std::chrono::milliseconds wait) {
    auto taken = std::make_shared<std::promise<void>>();
    auto future = taken->get_future();
    std::thread([channel, taken] {
        BASS_ChannelLock(channel, TRUE);
        BASS_ChannelLock(channel, FALSE);
        taken->set_value();
    }).detach();
    return future.wait_for(wait) == std::future_status::ready;
}

// A held lock is told by a short wait (nothing can take it); a free one by a wait a loaded
// machine cannot outlast.
constexpr std::chrono::milliseconds kHeld{200}, kFree{20000};

TEST_F(HoldersTest, ChannelLockHoldsTheChannelForItsScopeOnly) {
    kw::bass::Channel channel(openTone());
    {
        kw::bass::ChannelLock lock(channel.get());
        // Taken again on the same thread (a sync that runs inside the mixer's lock does).
        { kw::bass::ChannelLock again(channel.get()); }
        EXPECT_FALSE(lockableElsewhere(channel.get(), kHeld));
    }
    EXPECT_TRUE(lockableElsewhere(channel.get(), kFree));

    // No channel, or one already freed, locks nothing and leaves another holder's lock alone.
    const DWORD freed = openTone();
    kw::bass::freeChannel(freed);
    BASS_ChannelLock(channel.get(), TRUE);
    {
        kw::bass::ChannelLock none(0);
        kw::bass::ChannelLock gone(freed);
    }
    EXPECT_FALSE(lockableElsewhere(channel.get(), kHeld));
    BASS_ChannelLock(channel.get(), FALSE);
    EXPECT_TRUE(lockableElsewhere(channel.get(), kFree));
}

// Counts its releases and where the last one happened.
class Released final : public kw::Object {
public:
    explicit Released(std::atomic<std::thread::id>* where) : where_(where) {}
    ~Released() override { *where_ = std::this_thread::get_id(); }

private:
    std::atomic<std::thread::id>* where_;
};

TEST_F(HoldersTest, MainQueueHopReachesOnlyALiveObjectAndLetsItGoThere) {
    std::atomic<std::thread::id> releasedOn{};
    auto object = std::make_shared<Released>(&releasedOn);
    std::atomic<int> ran{0};
    std::thread::id ranOn;
    // From another thread, as a library thread hops.
    std::thread([weak = std::weak_ptr<kw::Object>(object), &ran, &ranOn] {
        kw::bass::onMainQueue<Released>(weak, [&ran, &ranOn](const std::shared_ptr<Released>&) {
            ranOn = std::this_thread::get_id();
            ++ran;
        });
        // A hop to an object of another type finds nothing.
        kw::bass::onMainQueue<Probe>(weak, [&ran](const std::shared_ptr<Probe>&) { ran += 100; });
    }).join();
    // The main queue takes the last reference while the hop runs: the object goes there.
    kw::bass::onMainQueue<Released>(object, [&object](const std::shared_ptr<Released>&) { object.reset(); });
    EXPECT_TRUE(kw_dispatch_main_drain(std::chrono::seconds(5), [&] { return ran > 0 && !object; }));
    kw_dispatch_main_drain(std::chrono::milliseconds(50));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(releasedOn.load(), std::this_thread::get_id());

    // Gone before the hop runs: nothing runs.
    auto gone = std::make_shared<Released>(&releasedOn);
    kw::bass::onMainQueue<Released>(gone, [&ran](const std::shared_ptr<Released>&) { ++ran; });
    gone.reset();
    kw_dispatch_main_drain(std::chrono::milliseconds(50));
    EXPECT_EQ(ran, 1);
}

}  // namespace
