// Streams played on a device: what the file output wrote, slides, the heard position and the
// threads syncs run on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/coreaudio/ScriptedDevices.h"
#include "platform/dispatch/dispatch.h"

#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

// What the file output took since `before` samples.
std::vector<float> newOutput(size_t before) {
    std::vector<float> all = readOutput();
    return std::vector<float>(all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end());
}

// Plays the channel and holds the unpaced clock once `seconds` of it are decoded.
void holdAt(DWORD ch, double seconds, ClockHold& hold) {
    BASS_ChannelSetSync(ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME,
                        BASS_ChannelSeconds2Bytes(ch, seconds), ClockHold::reach, &hold);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    ASSERT_TRUE(waitFor([&] { return hold.reached(); }));
    hold.hold();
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
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 1.0),
        [](HSYNC, DWORD c, DWORD, void*) {
            heard = BASS_ChannelBytes2Seconds(c, BASS_ChannelGetPosition(c, BASS_POS_BYTE));
            decoded = BASS_ChannelBytes2Seconds(c, BASS_ChannelGetPosition(c, BASS_POS_BYTE | BASS_POS_DECODE));
        },
        nullptr);
    BASS_ChannelPlay(ch, FALSE);
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
    EXPECT_DOUBLE_EQ(decoded, 1.0);
    // Behind by the playback buffer and the device buffer after it.
    BASS_INFO info;
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_GT(info.latency, 0u);
    EXPECT_LT(info.latency, 100u) << "the device buffer is small";
    EXPECT_NEAR(decoded - heard, 0.3 + info.latency / 1000.0 + kClockDeviceBuffer, 0.021)
        << "buffers behind, to within an update period";
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), BASS_ChannelGetLength(ch, BASS_POS_BYTE));
}

// What is heard only moves on: the heard position never steps back while a stream plays, and
// once its end is heard it stays stopped. In real time, where each block's write to the output
// waits for the device.
TEST_F(Playback, TheHeardPositionAndStateNeverStepBack) {
    init(0, false, 100, 10);
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.5).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    QWORD last = 0;
    size_t stoppedReads = 0;
    const auto deadline = steady_clock::now() + seconds(20);
    while (stoppedReads < 20000 && steady_clock::now() < deadline) {
        const DWORD state = BASS_ChannelIsActive(ch);
        const QWORD heard = BASS_ChannelGetPosition(ch, BASS_POS_BYTE);
        ASSERT_GE(heard, last) << "the heard position stepped back";
        last = heard;
        if (stoppedReads > 0) ASSERT_EQ(state, DWORD(BASS_ACTIVE_STOPPED)) << "playing again after its end was heard";
        stoppedReads += state == BASS_ACTIVE_STOPPED;
    }
    EXPECT_EQ(last, BASS_ChannelGetLength(ch, BASS_POS_BYTE));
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
    BASS_ChannelSetSync(
        ch, BASS_SYNC_END | BASS_SYNC_ONETIME, 0,
        [](HSYNC, DWORD c, DWORD, void* user) {
            SyncLog::proc(0, c, 0, user);
            EXPECT_TRUE(BASS_StreamFree(c));
        },
        &end);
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
    ASSERT_TRUE(
        waitFor([&] { return BASS_ChannelGetPosition(ch, BASS_POS_BYTE) > BASS_ChannelSeconds2Bytes(ch, 0.1); }));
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

// A stereo stream whose samples tell their own frame: left (frame + 1) * 1e-6, right the
// negative, so the output shows which frame of the stream was heard where.
std::string numberedFile() {
    std::string path = (scratchDir() / ("kw-numbered-" + std::to_string(getpid()) + ".wav")).string();
    std::vector<float> s(size_t(44100 * 4) * 2);
    for (size_t i = 0; i < s.size() / 2; i++) s[2 * i] = float(double(i + 1) * 1e-6), s[2 * i + 1] = -s[2 * i];
    writeWav(path, 44100, 2, s);
    return path;
}
int64_t frameOf(float left) { return left == 0 ? -1 : std::llround(double(left) * 1e6) - 1; }

// A seek, stop and restart, or pause and resume of a playing stream: what the device plays
// afterwards.
TEST_F(Playback, TransportChangesAreHeardWithinTheDeviceLatency) {
    struct Case {
        const char* what;
        std::function<void(DWORD)> act;
        double resumesAt;    // seconds; < 0: right after what was heard (nothing lost, nothing twice)
        bool mixer = false;  // the stream plays through a mixer, which the change is made on
    };
    const Case cases[] = {
        {"seek forward",
         [](DWORD ch) { BASS_ChannelSetPosition(ch, BASS_ChannelSeconds2Bytes(ch, 3.0), BASS_POS_BYTE); }, 3.0},
        {"seek back", [](DWORD ch) { BASS_ChannelSetPosition(ch, BASS_ChannelSeconds2Bytes(ch, 0.25), BASS_POS_BYTE); },
         0.25},
        {"stop and restart", [](DWORD ch) { BASS_ChannelStop(ch), BASS_ChannelPlay(ch, TRUE); }, 0.0},
        {"pause and resume", [](DWORD ch) { BASS_ChannelPause(ch), BASS_ChannelPlay(ch, FALSE); }, -1},
        {"stop and play", [](DWORD ch) { BASS_ChannelStop(ch), BASS_ChannelPlay(ch, FALSE); }, -1},
        // A mixer's sources decoded on past what it buffered: its stop keeps that buffer.
        {"mixer: stop and play", [](DWORD ch) { BASS_ChannelStop(ch), BASS_ChannelPlay(ch, FALSE); }, -1, true},
        {"mixer: pause and resume", [](DWORD ch) { BASS_ChannelPause(ch), BASS_ChannelPlay(ch, FALSE); }, -1, true},
    };
    std::string path = numberedFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
        init(deviceNamed("File Output"), true, 500, 20);
        BASS_INFO info;
        BASS_GetInfo(&info);
        DWORD ch = 0, src = 0;
        if (c.mixer) {
            ch = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_MIXER_END);
            src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
            ASSERT_TRUE(BASS_Mixer_StreamAddChannel(ch, src, BASS_MIXER_CHAN_NORAMPIN));
        } else {
            ch = src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        }
        auto heardOf = [&] {
            return int64_t((c.mixer ? BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE)
                                    : BASS_ChannelGetPosition(ch, BASS_POS_BYTE)) /
                           8);
        };
        // The device is paused once 1 s is decoded, so that the change comes at a known point
        // however loaded the machine (the virtual clock then plays silence).
        static std::atomic<bool> paused;
        paused = false;
        (c.mixer ? BASS_Mixer_ChannelSetSync : BASS_ChannelSetSync)(
            src, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, BASS_ChannelSeconds2Bytes(src, 1.0),
            [](HSYNC, DWORD, DWORD, void*) { paused = BASS_Pause(); }, nullptr);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        ASSERT_TRUE(waitFor([&] { return paused.load(); }));
        int64_t heard = heardOf();
        ASSERT_GT(heard, 44100 / 4) << "some of it was played before the change";
        ASSERT_LT(heard, 44100) << "the buffer was not played yet";
        c.act(ch);
        // Held where play goes on: after what reached the device (within its latency), not where
        // the decoding stands.
        const int64_t held = heardOf();
        if (c.resumesAt < 0) {
            EXPECT_GE(held, heard);
            EXPECT_LE(held - heard, int64_t(44100 * (info.latency / 1000.0 + kClockDeviceBuffer + 0.05)))
                << "the position before the start";
        }
        ASSERT_TRUE(BASS_Start());
        ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
        ASSERT_TRUE(BASS_Free());
        std::vector<float> out = readOutput();
        // Find where the last frame heard before the change was played; the old material may go
        // on for the device's latency (and a block or two being mixed), never for the playback
        // buffer (500 ms).
        size_t at = 0;
        while (at < out.size() && frameOf(out[at]) != heard - 1) at += 2;
        ASSERT_LT(at, out.size()) << "frame " << heard - 1 << " was played";
        // Walk the played frames (a pause may leave silence between them) to the first jump.
        int64_t last = heard - 1, jumpTo = -1;
        for (size_t i = at + 2; i < out.size() && jumpTo < 0; i += 2) {
            int64_t f = frameOf(out[i]);
            if (f < 0) continue;
            if (f == last + 1)
                last = f;
            else
                jumpTo = f;
        }
        if (c.resumesAt < 0) {
            EXPECT_EQ(jumpTo, -1) << "nothing lost and nothing twice";
            EXPECT_EQ(last, 44100 * 4 - 1) << "played to the end";
            continue;
        }
        EXPECT_LE(last - heard, int64_t(44100 * (info.latency / 1000.0 + kClockDeviceBuffer + 0.05)))
            << "old sound after the change";
        EXPECT_EQ(jumpTo, int64_t(c.resumesAt * 44100)) << "the first frame after the change";
        // From there on the stream plays through to its end without a break.
        size_t i = at;
        while (frameOf(out[i]) != jumpTo) i += 2;
        for (; i + 2 < out.size() && out[i + 2] != 0; i += 2) ASSERT_EQ(frameOf(out[i + 2]), frameOf(out[i]) + 1);
        EXPECT_EQ(frameOf(out[i]), 44100 * 4 - 1);
    }
    init(0, true);
}

// A stream whose end was heard has stopped: played again as it is, it refuses (it is at its
// end); sought, it stays stopped until played, then plays from there to its end.
TEST_F(Playback, AStreamPlayedToItsEndPlaysAgainFromWhereItIsSought) {
    std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
    init(deviceNamed("File Output"), true, 300, 10);
    DWORD ch = BASS_StreamCreateFile(FALSE, numberedFile().c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
    EXPECT_FALSE(BASS_ChannelPlay(ch, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, BASS_ChannelSeconds2Bytes(ch, 3.0), BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelIsActive(ch), DWORD(BASS_ACTIVE_STOPPED));
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
    ASSERT_TRUE(BASS_Free());
    std::vector<int64_t> heard, expected;
    const std::vector<float> out = readOutput();
    for (size_t i = 0; i < out.size(); i += 2)
        if (frameOf(out[i]) >= 0) heard.push_back(frameOf(out[i]));
    for (int64_t f = 0; f < 44100 * 4; f++) expected.push_back(f);
    for (int64_t f = 44100 * 3; f < 44100 * 4; f++) expected.push_back(f);
    ASSERT_EQ(heard.size(), expected.size()) << "the whole stream, then from 3 s to its end";
    for (size_t i = 0; i < heard.size(); i++) ASSERT_EQ(heard[i], expected[i]) << "at frame " << i << " heard";
    init(0, true);
}

// A block of the mix that began before a pause and waited for a channel (the virtual clock's
// mixing thread fills each channel itself, under its lock) is not mixed once the pause has
// returned: a channel moved meanwhile is not heard from its new position until the output starts.
TEST_F(Playback, NothingIsMixedOnceThePauseHasReturned) {
    init(deviceNamed("File Output"), true, 500, 20);
    DWORD ch = BASS_StreamCreateFile(FALSE, numberedFile().c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    // The unpaced clock could play the whole file while this thread waits for the processor:
    // it is held once a second is decoded (a half heard), while the mixing is made to wait.
    ClockHold hold;
    holdAt(ch, 1.0, hold);
    EXPECT_GT(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), BASS_ChannelSeconds2Bytes(ch, 0.25));
    ASSERT_TRUE(BASS_ChannelLock(ch, TRUE));
    hold.release();
    std::this_thread::sleep_for(milliseconds(20));  // the mixing thread comes to wait for the channel
    ASSERT_TRUE(BASS_Pause());
    const QWORD target = BASS_ChannelSeconds2Bytes(ch, 3.0);
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, target, BASS_POS_BYTE));
    ASSERT_TRUE(BASS_ChannelLock(ch, FALSE));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), target) << "nothing heard while paused";
    ASSERT_TRUE(BASS_Start());
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelGetPosition(ch, BASS_POS_BYTE) > target; })) << "heard once started";
}

// Streams of one, two and six channels on a six-channel device and on a stereo one.
TEST_F(Playback, StreamsAreMappedOntoTheDeviceSpeakers) {
    std::string output = (scratchDir() / ("kw-surround-" + std::to_string(getpid()) + ".wav")).string();
    ScriptedDevice desc;
    desc.name = "Surround Test";
    desc.uid = "surround-test-" + std::to_string(getpid());
    desc.channels = 6;
    desc.layout = ScriptedChannelLayout{kAudioChannelLayoutTag_MPEG_5_1_A, 0, {}};
    desc.output = output;
    AudioObjectID id = KWScriptedDeviceAdd(desc);
    ASSERT_NE(id, kAudioObjectUnknown);
    // Constant levels per source channel, so that each speaker's value shows the mapping.
    auto levels = [](unsigned chans) {
        std::string path =
            (scratchDir() / ("kw-levels-" + std::to_string(getpid()) + "-" + std::to_string(chans) + ".wav")).string();
        std::vector<float> s(size_t(4410) * chans);
        for (size_t i = 0; i < s.size(); i++) s[i] = 0.1f * float(i % chans + 1);
        writeWav(path, 44100, chans, s);
        return path;
    };
    constexpr float h = 0.70710678f;
    struct Case {
        const char* device;
        unsigned speakers, sourceChans;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"Surround Test", 6, 1, {0.1f, 0.1f, 0, 0, 0, 0}},
        {"Surround Test", 6, 2, {0.1f, 0.2f, 0, 0, 0, 0}},
        {"Surround Test", 6, 6, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
        {"File Output", 2, 1, {0.1f, 0.1f}},
        {"File Output", 2, 6, {0.1f + h * 0.3f + h * 0.5f, 0.2f + h * 0.3f + h * 0.6f}},  // LFE left out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + ", source channels " + std::to_string(c.sourceChans));
        const char* file =
            std::strcmp(c.device, "File Output") == 0 ? std::getenv("KWAUDIO_FILE_OUTPUT") : output.c_str();
        std::filesystem::remove(file);
        init(deviceNamed(c.device), true);
        BASS_INFO info;
        ASSERT_TRUE(BASS_GetInfo(&info));
        EXPECT_EQ(info.speakers, c.speakers);
        DWORD ch = BASS_StreamCreateFile(FALSE, levels(c.sourceChans).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
        ASSERT_TRUE(BASS_Free());
        std::vector<float> out = readOutput(file);
        size_t start = 0;
        while (start < out.size() && out[start] == 0) start++;
        start -= start % c.speakers;
        ASSERT_GE(out.size(), start + 4410 * c.speakers);
        for (size_t f = 0; f < 4410; f += 441)
            for (unsigned k = 0; k < c.speakers; k++)
                ASSERT_NEAR(out[start + f * c.speakers + k], c.expected[k], 1e-6)
                    << "speaker " << k << " at frame " << f;
    }
    KWScriptedDeviceRemove(id);
    init(0, true);
}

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

// A resumed stream starts at its level of now: no frame after the pause is heard at the level
// it had before it (the volume went down while it was paused).
TEST_F(Playback, AResumeStartsAtTheLevelOfNow) {
    const char* file = std::getenv("KWAUDIO_FILE_OUTPUT");
    std::filesystem::remove(file);
    init(deviceNamed("File Output"), true);
    const std::string path = (scratchDir() / "level-half.wav").string();
    writeWav(path, 44100, 1, std::vector<float>(44100 * 4, 0.5f));
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_NE(ch, 0u);
    {
        // Paused with the unpaced clock held, which could otherwise play the file to its end
        // while this thread waits for the processor.
        ClockHold hold;
        holdAt(ch, 1.0, hold);
        EXPECT_GE(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), BASS_ChannelSeconds2Bytes(ch, 0.2));
        ASSERT_TRUE(BASS_ChannelPause(ch));
    }
    BASS_ChannelSetAttribute(ch, BASS_ATTRIB_VOL, 0.2f);
    // The device plays silence meanwhile, so the resume stands apart from what came before: the
    // output is waited for until the sound before the pause is followed by a tenth of a second
    // of silence (what was buffered before the pause may be written after the call, and the
    // file is written behind the output, at the machine's pace).
    auto endsInSilence = [&] {
        const std::vector<float> out = readOutput(file);
        const auto sound = std::find(out.begin(), out.end(), 0.5f);
        const auto last = std::find_if(out.rbegin(), out.rend(), [](float v) { return v != 0.0f; }).base();
        return sound != out.end() && last > sound && out.end() - last >= 2 * 4410;
    };
    ASSERT_TRUE(waitFor(endsInSilence));
    const QWORD resumed = BASS_ChannelGetPosition(ch, BASS_POS_BYTE);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    ASSERT_TRUE(waitFor(
        [&] { return BASS_ChannelGetPosition(ch, BASS_POS_BYTE) >= resumed + BASS_ChannelSeconds2Bytes(ch, 0.2); }));
    ASSERT_TRUE(BASS_Free());
    const std::vector<float> out = readOutput(file);
    std::vector<float> left;
    for (size_t k = 0; k < out.size(); k += 2) left.push_back(out[k]);
    size_t i = 0;
    while (i < left.size() && left[i] != 0.5f) ++i;
    while (i < left.size() && left[i] != 0.0f) ++i;  // the pause
    while (i < left.size() && left[i] == 0.0f) ++i;  // its silence
    ASSERT_LT(i + 4410, left.size()) << "sound after the resume";
    for (size_t k = i; k < i + 4410; ++k) ASSERT_NEAR(left[k], 0.1f, 1e-6) << "frame " << k - i << " after the resume";
    init(0, true);  // for TearDown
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

// The update-threads option: that many threads share the filling of the playing buffers.
TEST_F(Playback, BuffersAreFilledByAsManyUpdateThreadsAsConfigured) {
    for (DWORD threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, threads));
        init(0, false, 100, 10);
        static std::mutex m;
        static std::set<std::thread::id> seen;
        {
            std::lock_guard lock(m);
            seen.clear();
        }
        std::vector<DWORD> streams;
        for (int i = 0; i < 3; i++) {
            DWORD ch = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0, BASS_SAMPLE_FLOAT);
            // A slow chain, so that one thread is busy with a channel while another can take the next.
            BASS_ChannelSetDSP(
                ch,
                [](HDSP, DWORD, void*, DWORD, void*) {
                    {
                        std::lock_guard lock(m);
                        seen.insert(std::this_thread::get_id());
                    }
                    std::this_thread::sleep_for(milliseconds(3));
                },
                nullptr, 0);
            streams.push_back(ch);
        }
        for (DWORD ch : streams) ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        waitFor(
            [&] {
                std::lock_guard lock(m);
                return seen.size() >= threads;
            },
            milliseconds(3000));
        BASS_Free();
        std::lock_guard lock(m);
        EXPECT_EQ(seen.size(), threads);
    }
    BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 1);
    init(0, true);
}

// A stream at another rate than its device, or whose frequency attribute is changed while it
// plays, is resampled cleanly: a 5 kHz tone comes out as the tone it should be, with what is
// left after fitting it far below it (linear interpolation leaves about -35 dB).
TEST_F(Playback, StreamsAtAnotherRateAreResampledCleanly) {
    struct Case {
        const char* what;
        unsigned fileRate;
        float freqAttribute;  // set from a mix-time sync at 0.1 s; 0: left alone
        double heardHz;
        double seconds;  // how long the output is
    };
    const Case cases[] = {
        {"48 kHz stream", 48000, 0, 5000, 1.0},
        {"frequency attribute changed while playing", 44100, 48000, 5000.0 * 48000 / 44100, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
        init(deviceNamed("File Output"), true);
        BASS_INFO info;
        ASSERT_TRUE(BASS_GetInfo(&info));
        ASSERT_EQ(info.freq, 44100u);
        DWORD ch =
            BASS_StreamCreateFile(FALSE, toneFile(5000, c.fileRate, 1.0, 0.5f, 2).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        static float freq;
        freq = c.freqAttribute;
        if (freq > 0)
            BASS_ChannelSetSync(
                ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 0.1),
                [](HSYNC, DWORD h, DWORD, void*) { BASS_ChannelSetAttribute(h, BASS_ATTRIB_FREQ, freq); }, nullptr);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
        ASSERT_TRUE(BASS_Free());
        std::vector<float> out = readOutput();
        size_t first = 0, last = out.size();
        while (first < out.size() && out[first] == 0) first++;
        while (last > first && out[last - 1] == 0) last--;
        first /= 2, last = (last + 1) / 2;
        if (c.seconds > 0) {
            EXPECT_NEAR(double(last - first), c.seconds * 44100, 50.0) << "as long as it should be";
        }
        // Least-squares fit of the sine over the last part, then the level of what is left.
        const double w = 2 * M_PI * c.heardHz / 44100;
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
        size_t from = last - 44100 * 4 / 10, to = last - 4410;
        for (size_t i = from; i < to; i++) {
            double s0 = std::sin(w * double(i)), c0 = std::cos(w * double(i)), y = out[2 * i];
            ss += s0 * s0, cc += c0 * c0, sc += s0 * c0, ys += y * s0, yc += y * c0;
        }
        double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        double err = 0, sig = 0;
        for (size_t i = from; i < to; i++) {
            double fit = a * std::sin(w * double(i)) + b * std::cos(w * double(i));
            err += (out[2 * i] - fit) * (out[2 * i] - fit), sig += fit * fit;
        }
        EXPECT_NEAR(std::sqrt(a * a + b * b), 0.5, 0.01) << "the tone's level";
        EXPECT_LT(dB(std::sqrt(err / sig)), -70.0) << "what is left beside the tone";
    }
    init(0, true);
}

// The fast clock is a virtual clock: the output renders its next block only when no dispatch
// block is queued or running and no heard sync waits or runs, since any of them may change what
// it plays next; work that never ends holds it up only for a while.
TEST_F(Playback, TheFastClockWaitsForWorkInFlightAndForHeardSyncs) {
    init(deviceNamed("File Output"), true);
    const std::string path = toneFile(1000, 44100, 6.0);
    auto heard = [](DWORD ch) { return BASS_ChannelBytes2Seconds(ch, BASS_ChannelGetPosition(ch, BASS_POS_BYTE)); };
    // Held: a chance for the output to run ahead, which on this clock renders seconds of audio.
    auto hold = [] { std::this_thread::sleep_for(milliseconds(200)); };
    struct Gate {
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::atomic<bool> entered{false};
    };

    {
        SCOPED_TRACE("a block queued on a queue, then running");
        auto gate = std::make_shared<Gate>();
        dispatch_queue_t queue = dispatch_queue_create("held", DISPATCH_QUEUE_SERIAL);
        dispatch_async(queue, [gate] {
            gate->entered = true;
            gate->opened.wait();
        });
        dispatch_async(queue, [] {});  // queued behind it
        DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        hold();
        EXPECT_LT(heard(ch), 0.1);
        gate->open.set_value();
        EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
        EXPECT_EQ(kw_dispatch_work_in_flight(), 0u);
        BASS_StreamFree(ch);
    }
    {
        SCOPED_TRACE("a heard sync running");
        Gate gate;
        DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        BASS_ChannelSetSync(
            ch, BASS_SYNC_POS | BASS_SYNC_ONETIME, BASS_ChannelSeconds2Bytes(ch, 1.0),
            [](HSYNC, DWORD, DWORD, void* user) {
                auto* g = static_cast<Gate*>(user);
                g->entered = true;
                g->opened.wait();
            },
            &gate);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        ASSERT_TRUE(waitFor([&] { return gate.entered.load(); }));
        const double at = heard(ch);
        hold();
        EXPECT_LT(heard(ch) - at, 0.1);
        gate.open.set_value();
        EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; }));
        BASS_StreamFree(ch);
    }
    {
        SCOPED_TRACE("a block that does not end");
        auto gate = std::make_shared<Gate>();
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [gate] { gate->opened.wait(); });
        DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
        EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(ch) == BASS_ACTIVE_STOPPED; })) << "played to its end";
        gate->open.set_value();
        BASS_StreamFree(ch);
    }
    init(0, true);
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
