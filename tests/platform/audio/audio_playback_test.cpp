// Streams played on a device: what the file output wrote, slides, the heard position and the
// threads syncs run on.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"

using namespace kwtest;
using namespace std::chrono;

namespace {

// The library's device number of a device of the model, by name.
DWORD deviceNamed(const char* name) {
    BASS_DEVICEINFO info;
    for (DWORD d = 1; BASS_GetDeviceInfo(d, &info); d++)
        if (std::strcmp(info.name, name) == 0) return d;
    ADD_FAILURE() << "no device " << name;
    return 0;
}

// The samples of the float WAV that the file output writes.
std::vector<float> readOutput() {
    std::ifstream f(std::getenv("KWAUDIO_FILE_OUTPUT"), std::ios::binary | std::ios::ate);
    std::vector<char> bytes(f ? size_t(f.tellg()) : 0);
    f.seekg(0);
    f.read(bytes.data(), std::streamsize(bytes.size()));
    size_t at = 12;
    while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "data", 4) != 0) {
        uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        at += 8 + size + (size & 1);
    }
    if (at + 8 > bytes.size()) return {};
    std::vector<float> s((bytes.size() - at - 8) / 4);
    std::memcpy(s.data(), bytes.data() + at + 8, s.size() * 4);
    return s;
}

// What the file output took since `before` samples.
std::vector<float> newOutput(size_t before) {
    std::vector<float> all = readOutput();
    return std::vector<float>(all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end());
}

template <typename Pred>
bool waitFor(Pred pred, milliseconds limit = milliseconds(10000)) {
    auto end = steady_clock::now() + limit;
    while (!pred()) {
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

class Playback : public ::testing::Test {
protected:
    // The model's devices keep the clock the process started with (fast here); "no sound" takes
    // the clock asked for when it is initialised.
    void init(DWORD device, bool fast, DWORD bufferMs = 500, DWORD periodMs = 20) {
        if (fast)
            setenv("KWAUDIO_CLOCK", "fast", 1);
        else
            unsetenv("KWAUDIO_CLOCK");
        BASS_SetConfig(BASS_CONFIG_BUFFER, bufferMs);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, periodMs);
        ASSERT_TRUE(BASS_Init(int(device), 44100, 0, nullptr, nullptr));
        for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
    }
    void TearDown() override { BASS_Free(); }
};

TEST_F(Playback, TheFileOutputHoldsThePlayedStreamTimesVolumeAndPan) {
    std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));  // starts it afresh
    size_t before = 0;
    init(deviceNamed("File Output"), true);
    std::string path = fixture("tone-44k-2ch.f32.wav");
    DWORD source = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    std::vector<float> original = readAll(source);
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_NE(ch, 0u);
    BASS_ChannelSetAttribute(ch, BASS_ATTRIB_VOL, 0.5f);
    BASS_ChannelSetAttribute(ch, BASS_ATTRIB_PAN, -0.5f);  // the right side at half
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    EXPECT_EQ(BASS_ChannelIsActive(ch), DWORD(BASS_ACTIVE_PLAYING));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
    ASSERT_TRUE(BASS_Free());
    std::vector<float> out = newOutput(before);
    // The tone starts at zero on both sides: the stream begins one frame before the first sound.
    size_t start = 0;
    while (start < out.size() && out[start] == 0 && out[start + 1] == 0) start += 2;
    ASSERT_GE(start, 2u);
    start -= 2;
    ASSERT_GE(out.size() - start, original.size());
    for (size_t i = 0; i < original.size(); i += 2) {
        ASSERT_EQ(out[start + i], original[i] * 0.5f) << "left at frame " << i / 2;
        ASSERT_EQ(out[start + i + 1], original[i + 1] * 0.25f) << "right at frame " << i / 2;
    }
    for (size_t i = start + original.size(); i < out.size(); i++) ASSERT_EQ(out[i], 0.0f) << "silence after the end";
    init(0, true);  // for TearDown
}

TEST_F(Playback, AVolumeSlideRampsOverItsTime) {
    std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));  // starts it afresh
    size_t before = 0;
    init(deviceNamed("File Output"), true);
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(1000, 44100, 1.0, 0.5f).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    BASS_ChannelSetAttribute(ch, BASS_ATTRIB_VOL, 0);
    BASS_ChannelSlideAttribute(ch, BASS_ATTRIB_VOL, 1, 400);
    BASS_ChannelPlay(ch, FALSE);
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
    BASS_Free();
    std::vector<float> out = newOutput(before);
    size_t start = 0;
    while (start < out.size() && out[start] == 0) start++;
    start &= ~size_t(1);
    // Level in 50 ms windows follows the line from 0 to 1 over 400 ms, then stays at 1.
    for (int w = 0; w < 12; w++) {
        size_t from = start + size_t(w) * 2205 * 2, to = from + 2205 * 2;
        std::vector<float> left;
        for (size_t i = from; i < to; i += 2) left.push_back(out[i]);
        double expected = std::min(1.0, (w + 0.5) / 8.0) * 0.5 / std::sqrt(2.0);
        EXPECT_NEAR(rms(left), expected, 0.02) << "window " << w;
    }
    init(0, true);
}

TEST_F(Playback, HeardPositionLagsTheDecodePositionByTheBuffer) {
    init(deviceNamed("Null Output"), true, 300);
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    // Read both positions from a mix-time sync at 1 s: the mixing is held there, so they belong
    // together however fast the virtual clock runs.
    static std::atomic<double> heard{-1}, decoded{-1};
    BASS_ChannelSetSync(ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 1.0),
                        [](HSYNC, DWORD c, DWORD, void*) {
                            heard = BASS_ChannelBytes2Seconds(c, BASS_ChannelGetPosition(c, BASS_POS_BYTE));
                            decoded = BASS_ChannelBytes2Seconds(c, BASS_ChannelGetPosition(c, BASS_POS_BYTE | BASS_POS_DECODE));
                        }, nullptr);
    BASS_ChannelPlay(ch, FALSE);
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
    EXPECT_DOUBLE_EQ(decoded, 1.0);
    EXPECT_NEAR(decoded - heard, 0.3, 0.021) << "a buffer behind, to within an update period";
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), BASS_ChannelGetLength(ch, BASS_POS_BYTE));
}

struct SyncLog {
    std::atomic<int> calls{0};
    std::thread::id thread;
    steady_clock::time_point when;
    static void proc(HSYNC, DWORD, DWORD, void* user) {
        auto* l = static_cast<SyncLog*>(user);
        l->thread = std::this_thread::get_id();
        l->when = steady_clock::now();
        l->calls++;
    }
};

TEST_F(Playback, MixTimeSyncsRunOnTheMixingThreadOthersWhenHeardOnTheSyncThread) {
    init(0, false, 200, 10);
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.5).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    // Past the buffer's length, so that the buffer is full by then however the device started.
    QWORD at = BASS_ChannelSeconds2Bytes(ch, 0.3);
    SyncLog mix, heard, end;
    BASS_ChannelSetSync(ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, at, SyncLog::proc, &mix);
    BASS_ChannelSetSync(ch, BASS_SYNC_POS, at, SyncLog::proc, &heard);
    // The end sync frees its own channel, from the sync thread.
    BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, [](HSYNC, DWORD c, DWORD, void* user) {
        SyncLog::proc(0, c, 0, user);
        EXPECT_TRUE(BASS_StreamFree(c));
    }, &end);
    BASS_ChannelPlay(ch, FALSE);
    ASSERT_TRUE(waitFor([&] { return heard.calls > 0; }));
    EXPECT_NE(mix.thread, std::this_thread::get_id());
    EXPECT_NE(heard.thread, mix.thread);
    double lag = duration<double>(heard.when - mix.when).count();
    // Heard a buffer after it was mixed: never earlier; later only by how late the sync thread
    // got the processor, which a loaded machine can stretch.
    EXPECT_GT(lag, 0.2 - 0.03) << "heard a buffer after it was mixed";
    EXPECT_LT(lag, 0.2 + 0.3) << "heard a buffer after it was mixed";
    ASSERT_TRUE(waitFor([&] { return end.calls > 0; }));
    EXPECT_EQ(end.thread, heard.thread);
    EXPECT_EQ(mix.calls, 1);
    EXPECT_EQ(heard.calls, 1);
    // The end sync counts its call before it frees the channel: wait for the free itself.
    EXPECT_TRUE(waitFor([&] {
        return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED && BASS_ErrorGetCode() == BASS_ERROR_HANDLE;
    })) << "freed by its own sync";
}

TEST_F(Playback, PauseHoldsThePositionAndPlayResumes) {
    init(0, false, 100, 10);
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    EXPECT_FALSE(BASS_ChannelPause(ch));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOPLAY);
    BASS_ChannelPlay(ch, FALSE);
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelGetPosition(ch, BASS_POS_BYTE) > BASS_ChannelSeconds2Bytes(ch, 0.1); }));
    ASSERT_TRUE(BASS_ChannelPause(ch));
    EXPECT_EQ(BASS_ChannelIsActive(ch), DWORD(BASS_ACTIVE_PAUSED));
    QWORD held = BASS_ChannelGetPosition(ch, BASS_POS_BYTE);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), held);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelGetPosition(ch, BASS_POS_BYTE) > held; }));
    DWORD decoding = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_FALSE(BASS_ChannelPlay(decoding, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
}

}  // namespace
