// Streams and devices coming and going: the device list's texts while it changes, auto-free
// streams, a device freed from a mixing callback or while the sync thread is busy, and a thread
// whose chosen device was freed.
#include "tests/platform/audio/audio_playback_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

// The texts of a device's record are read after the call returns: they stay valid while the list
// grows (its entries move) and while another thread reads the list again.
TEST(DeviceList, InfoTextsStayValidWhileTheListChanges) {
    BASS_DEVICEINFO info;
    ASSERT_TRUE(BASS_GetDeviceInfo(0, &info));
    const char* name = info.name;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread reader([&] {
        BASS_DEVICEINFO other;
        size_t letters = 0;
        do {
            for (DWORD d = 0; BASS_GetDeviceInfo(d, &other); ++d)
                letters += std::strlen(other.name) + std::strlen(other.driver);
            ++passes;
        } while (!stop);
        EXPECT_GT(letters, 0u);
    });
    // The list changes only once the reader is under way, however late a busy machine starts it.
    EXPECT_TRUE(waitFor([&] { return passes > 0; }));
    std::vector<AudioObjectID> added;
    for (int i = 0; i < 40; i++) {
        ScriptedDevice d;
        d.name = "Listed " + std::to_string(i);
        d.uid = "listed-" + std::to_string(getpid()) + "-" + std::to_string(i);
        added.push_back(KWScriptedDeviceAdd(d));
        ASSERT_TRUE(BASS_GetDeviceInfo(DWORD(i % 3), &info));
        ASSERT_STREQ(name, "No sound");
    }
    stop = true;
    reader.join();
    for (AudioObjectID id : added) KWScriptedDeviceRemove(id);
}

// An auto-free stream is freed once its end was heard, or when it is stopped.
TEST_F(Playback, AutoFreeStreamsAreFreedAtTheirEndOrWhenStopped) {
    init(0, true, 200, 10);
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "played to the end");
        DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.5).c_str(), 0, 0,
                                         BASS_SAMPLE_FLOAT | BASS_STREAM_AUTOFREE);
        static std::atomic<int> ends{0};
        ends = 0;
        BASS_ChannelSetSync(
            ch, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void*) { ends++; }, nullptr);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        if (stop) {
            ASSERT_TRUE(BASS_ChannelStop(ch));
        } else {
            ASSERT_TRUE(waitFor([&] { return ends > 0; }));
        }
        ASSERT_TRUE(waitFor([&] { return BASS_ChannelGetPosition(ch, BASS_POS_BYTE) == QWORD(-1); })) << "freed";
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_EQ(ends.load(), stop ? 0 : 1);
    }
    DWORD kept = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.5).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_ChannelPlay(kept, FALSE));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(kept) == BASS_ACTIVE_STOPPED; }));
    EXPECT_NE(BASS_ChannelGetPosition(kept, BASS_POS_BYTE), QWORD(-1)) << "without the flag it stays";
}

// Freeing the device from a callback on the update or the mixing thread neither deadlocks nor
// leaves a live stream behind, and the device can be initialised again.
TEST_F(Playback, FreeingTheDeviceFromAMixingCallbackCompletes) {
    struct Case {
        const char* what;
        std::function<void(DWORD)> arm;
    };
    static std::atomic<int> frees{0}, error{0};
    static std::atomic<bool> freed{false};
    auto freeDevice = [] {
        if (freed.exchange(true)) return;
        if (BASS_Free())
            frees++;
        else
            error = BASS_ErrorGetCode();
    };
    static std::function<void()> doFree;
    doFree = freeDevice;
    const Case cases[] = {
        {"mix-time sync",
         [](DWORD ch) {
             BASS_ChannelSetSync(
                 ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 0.2),
                 [](HSYNC, DWORD, DWORD, void*) { doFree(); }, nullptr);
         }},
        {"DSP",
         [](DWORD ch) {
             BASS_ChannelSetDSP(
                 ch, [](HDSP, DWORD, void*, DWORD, void*) { doFree(); }, nullptr, 0);
         }},
        {"mix-time slide sync",
         [](DWORD ch) {
             BASS_ChannelSetSync(
                 ch, BASS_SYNC_SLIDE | BASS_SYNC_MIXTIME, 0, [](HSYNC, DWORD, DWORD, void*) { doFree(); }, nullptr);
             BASS_ChannelSlideAttribute(ch, BASS_ATTRIB_VOL, 0.5f, 50);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init(0, true, 200, 10);  // after the last case's teardown, so its callbacks are over
        frees = 0;
        error = 0;
        freed = false;
        DWORD ch = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        c.arm(ch);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        ASSERT_TRUE(waitFor([&] { return frees.load() == 1; })) << "the free returned; error " << error;
        EXPECT_TRUE(waitFor([&] { return BASS_ChannelGetPosition(ch, BASS_POS_BYTE) == QWORD(-1); }))
            << "its stream freed";
        BASS_INFO info;
        EXPECT_FALSE(BASS_GetInfo(&info)) << "the device is no longer initialised";
    }
    init(0, true);  // initialises again after the last teardown
}

// The device's output is finished when the free returns, even while the sync thread runs a sync
// heard on another device: the file output is whole, its header counting every frame.
TEST_F(Playback, FreeFinishesTheOutputWhileTheSyncThreadIsBusy) {
    const char* file = std::getenv("KWAUDIO_FILE_OUTPUT");
    std::filesystem::remove(file);
    static std::atomic<bool> inSync{false}, release{false};
    inSync = release = false;
    const DWORD fileOutput = deviceNamed("File Output");
    init(fileOutput, true);
    init(0, true);
    DWORD elsewhere = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 1.0).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    BASS_ChannelSetSync(
        elsewhere, BASS_SYNC_POS, 0,
        [](HSYNC, DWORD, DWORD, void*) {
            inSync = true;
            waitFor([] { return release.load(); });
        },
        nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(elsewhere, FALSE));
    ASSERT_TRUE(waitFor([] { return inSync.load(); }));

    ASSERT_TRUE(BASS_SetDevice(fileOutput));
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.5, 0.5f, 2).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
    EXPECT_TRUE(BASS_Free());
    std::ifstream f(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    release = true;
    ASSERT_TRUE(BASS_SetDevice(0));  // for TearDown
    ASSERT_GE(bytes.size(), 58u);
    ASSERT_EQ(std::string(bytes.data() + 50, 4), "data");
    uint32_t dataBytes;
    std::memcpy(&dataBytes, bytes.data() + 54, 4);
    EXPECT_EQ(dataBytes, bytes.size() - 58) << "the header counts what the file holds";
    EXPECT_GE(bytes.size() - 58, size_t(44100 / 2) * 2 * 4) << "the whole stream was written";
}

}  // namespace

// The current device is each thread's own, and threads are shared (a queue's pool thread runs
// jobs of every queue). One that chose a device freed since uses the device initialised last,
// as a thread that never chose one does; one whose choice is still initialised keeps it.
TEST_F(Playback, AThreadWhoseChosenDeviceWasFreedUsesTheDeviceInitialisedLast) {
    const DWORD a = deviceNamed("File Output"), b = 0;
    for (DWORD d = 0; d <= a; ++d)  // none left initialised by a test before
        if (BASS_SetDevice(d)) BASS_Free();
    init(a, true);
    std::promise<void> chosen, switched;
    std::future<void> switchedDone = switched.get_future();
    DWORD stream = 0, device = DWORD(-1), error = 0;
    std::thread pool([&] {
        EXPECT_TRUE(BASS_SetDevice(a));
        chosen.set_value();
        switchedDone.wait();
        device = BASS_GetDevice();
        stream = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.1).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        error = DWORD(BASS_ErrorGetCode());
    });
    chosen.get_future().wait();
    init(b, true);
    ASSERT_TRUE(BASS_SetDevice(a));
    ASSERT_TRUE(BASS_Free());
    switched.set_value();
    pool.join();
    EXPECT_EQ(device, b);
    ASSERT_NE(stream, 0u) << "error " << error;
    EXPECT_TRUE(BASS_ChannelPlay(stream, FALSE));
    EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(stream) == BASS_ACTIVE_STOPPED; })) << "played on " << b;
    BASS_StreamFree(stream);

    // A choice that is still initialised holds, though another device was initialised later.
    init(a, true);
    std::thread([&] {
        EXPECT_TRUE(BASS_SetDevice(b));
        DWORD s = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.1).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        EXPECT_NE(s, 0u);
        EXPECT_EQ(BASS_GetDevice(), b);
        BASS_StreamFree(s);
    }).join();
    ASSERT_TRUE(BASS_SetDevice(a));
    ASSERT_TRUE(BASS_Free());
    ASSERT_TRUE(BASS_SetDevice(b));  // for TearDown
}
