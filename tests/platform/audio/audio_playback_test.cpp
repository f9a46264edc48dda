// Streams played on a device, as the device heard them: what the file output wrote, slides,
// pause and transport changes, a stream played again, the speakers a stream is mapped onto, the
// level a resume starts at, and resampling. Positions and threads are in
// audio_playback_timing_test.cpp, lifetimes in audio_playback_lifetime_test.cpp.
#include "tests/platform/audio/audio_playback_test_util.h"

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

}  // namespace
