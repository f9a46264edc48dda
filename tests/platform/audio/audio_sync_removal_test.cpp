// Removing a sync while the sync thread runs its procedure: the removal returns only after the
// call, so that whatever the procedure's user pointer points at may go at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

// What a slow procedure went through; its user pointer.
struct Call {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};

void slowProc(HSYNC, DWORD, DWORD, void* user) {
    auto* call = static_cast<Call*>(user);
    call->entered = true;
    std::this_thread::sleep_for(milliseconds(200));
    call->finished = true;
}

class SyncRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetConfig(BASS_CONFIG_BUFFER, 100);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
        ASSERT_TRUE(BASS_Init(int(deviceNamed("Null Output")), 44100, 0, nullptr, nullptr));
    }
    void TearDown() override {
        BASS_Free();
        BASS_SetDevice(0);
    }
};

struct Case {
    const char* name;
    // Sets the one-time sync on a playing mixer holding `source`; answers it.
    std::function<HSYNC(DWORD mixer, DWORD source, Call*)> set;
    std::function<BOOL(DWORD mixer, DWORD source, HSYNC)> remove;
};

TEST_F(SyncRemoval, ARemovalDuringAOneTimeSyncsCallReturnsAfterTheCall) {
    const Case cases[] = {
        {"END on the mixer side of a source",
         [](DWORD, DWORD source, Call* call) {
             return BASS_Mixer_ChannelSetSync(source, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, slowProc, call);
         },
         [](DWORD, DWORD source, HSYNC sync) { return BASS_Mixer_ChannelRemoveSync(source, sync); }},
        {"SLIDE on a mixer",
         [](DWORD mixer, DWORD, Call* call) {
             HSYNC sync = BASS_ChannelSetSync(mixer, BASS_SYNC_SLIDE | BASS_SYNC_ONETIME, 0, slowProc, call);
             BASS_ChannelSlideAttribute(mixer, BASS_ATTRIB_VOL, 0.5f, 50);
             return sync;
         },
         [](DWORD mixer, DWORD, HSYNC sync) { return BASS_ChannelRemoveSync(mixer, sync); }},
    };
    const std::string path = toneFile(440, 44100, 0.2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT);
        DWORD source = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source, 0));
        auto* call = new Call;
        HSYNC sync = c.set(mixer, source, call);
        ASSERT_NE(sync, 0u);
        ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        ASSERT_TRUE(waitFor([&] { return call->entered.load(); }));
        EXPECT_FALSE(c.remove(mixer, source, sync)) << "a one-time sync that fired is used up";
        EXPECT_TRUE(call->finished.load()) << "the removal returned during the call";
        waitFor([&] { return call->finished.load(); });  // the rest of the test, where it did
        delete call;                                     // what the caller does once the removal has returned
        // Heard once: it does not fire again, and its handle is gone.
        EXPECT_FALSE(c.remove(mixer, source, sync));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        BASS_StreamFree(source);
        BASS_StreamFree(mixer);
    }
}

}  // namespace
