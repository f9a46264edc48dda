// Handles, errors, devices, syncs, attributes and the channel lock, on decoding channels.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

// Decoding channels hand out data when a test reads them, so syncs, slides and positions advance
// with the reads and not with a clock. Float samples in two channels make a frame 8 bytes, which
// is why byte positions below are written as frames * 8.
constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// Initialises the library before opening, since a stream can't be created without a device. The
// caller owns the handle and frees it. A failed open is reported but still returned as 0, so the
// calling test runs on.
DWORD openRamp() {
    initLibrary();
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, kDecodeFloat);
    EXPECT_NE(ch, 0u);
    return ch;
}

// The second stream is opened right after the first is freed, the moment at which a recycled
// handle number would show up. Every later call on the old handle has to fail, even though another
// stream is alive.
TEST(Handles, FreedHandlesFailAndAreNeverReused) {
    DWORD a = openRamp();
    ASSERT_TRUE(BASS_StreamFree(a));
    DWORD b = openRamp();
    EXPECT_NE(a, b);
    BASS_CHANNELINFO info;
    float v;
    EXPECT_FALSE(BASS_ChannelGetInfo(a, &info));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_ChannelSetAttribute(a, BASS_ATTRIB_VOL, 0.5f));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // A failed length query answers with all bits set, not 0, so callers must compare against
    // QWORD(-1).
    EXPECT_EQ(BASS_ChannelGetLength(a, BASS_POS_BYTE), QWORD(-1));
    EXPECT_FALSE(BASS_StreamFree(a));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // The refused call must also leave the stream alive: the attribute read that follows succeeds
    // on the same handle, and that success clears the error this call has just set.
    EXPECT_FALSE(BASS_MusicFree(b)) << "a stream is not module music";
    EXPECT_TRUE(BASS_ChannelGetAttribute(b, BASS_ATTRIB_VOL, &v));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK) << "success resets the error";
    EXPECT_EQ(v, 1.0f);
    BASS_StreamFree(b);
}

TEST(Errors, TheLastErrorIsPerThread) {
    initLibrary();
    EXPECT_FALSE(BASS_ChannelPlay(0x7FFFFFF0, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    int other = -1;
    // The successful call sets this thread's own code to BASS_OK. The outer thread must still see
    // its earlier BASS_ERROR_HANDLE after the join; one shared code would have been overwritten.
    // Starting at -1 shows that the value really came from the thread.
    std::thread([&] {
        BASS_SetConfig(BASS_CONFIG_BUFFER, 300);
        other = BASS_ErrorGetCode();
    }).join();
    EXPECT_EQ(other, BASS_OK);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(Options, ValuesAreKeptAndBadOnesRefused) {
    struct {
        DWORD option, value;
        bool ok;
    } cases[] = {
        {BASS_CONFIG_BUFFER, 500, true},       {BASS_CONFIG_BUFFER, 0, false},
        {BASS_CONFIG_UPDATEPERIOD, 100, true}, {BASS_CONFIG_UPDATEPERIOD, 1000, false},
        {BASS_CONFIG_CURVE_VOL, 0, true},      {BASS_CONFIG_FLOATDSP, 1, true},
        {BASS_CONFIG_UPDATETHREADS, 2, true},  {BASS_CONFIG_SRC, 2, true},
        {BASS_CONFIG_SRC, 9, false},           {BASS_CONFIG_ASYNCFILE_BUFFER, 0x40000, true},
    };
    // An accepted value has to read back exactly as it was given, so silent clamping would fail
    // here as well. For a refused one just the refusal is checked.
    for (auto& c : cases) {
        EXPECT_EQ(bool(BASS_SetConfig(c.option, c.value)), c.ok) << c.option << "=" << c.value;
        if (c.ok) {
            EXPECT_EQ(BASS_GetConfig(c.option), c.value);
        }
    }
    EXPECT_FALSE(BASS_SetConfig(12345, 1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_EQ(BASS_GetVersion() >> 16, 0x0204u);
    EXPECT_NE(BASS_FX_GetVersion(), 0u);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 500);
}

TEST(Devices, NoSoundIsDeviceZeroAndFreeingItFreesItsStreams) {
    BASS_DEVICEINFO info;
    ASSERT_TRUE(BASS_GetDeviceInfo(0, &info));
    EXPECT_STREQ(info.name, "No sound");
    DWORD ch = openRamp();
    std::thread([] {
        // The current device is per thread: this thread has chosen none, so it takes the
        // last initialised one; choosing an uninitialised one fails.
        EXPECT_EQ(BASS_GetDevice(), 0u);
        EXPECT_FALSE(BASS_SetDevice(55));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    }).join();
    // Device 0 is already initialised by openRamp, so a second BASS_Init has to report that and
    // not start over.
    EXPECT_FALSE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    // Freeing the device takes the stream with it, so the test must not free ch itself. Until the
    // next BASS_Init even a decoding stream can't be created.
    ASSERT_TRUE(BASS_Free());
    BASS_CHANNELINFO ci;
    EXPECT_FALSE(BASS_ChannelGetInfo(ch, &ci));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, kDecodeFloat), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    // Puts device 0 back, so that the library is left initialised as it was before BASS_Free.
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
}

// Records every call of a sync with the channel's position at that moment.
struct Calls {
    std::vector<std::pair<DWORD, QWORD>> seen;  // data, decode position in bytes
    // The user pointer must be the Calls object given to BASS_ChannelSetSync, and that object has
    // to outlive the sync. The position is asked for inside the callback, because after the read
    // returns it would already be further on.
    static void proc(HSYNC, DWORD channel, DWORD data, void* user) {
        static_cast<Calls*>(user)->seen.push_back({data, BASS_ChannelGetPosition(channel, BASS_POS_BYTE)});
    }
};

TEST(Syncs, PositionSyncsFireExactlyWhereTheyAreSetAndEndOnce) {
    DWORD ch = openRamp();
    Calls pos, once, end;
    // This is byte 80024, frame 10003. It is no multiple of 4096, so the read has to be split
    // there for the callback to see this exact position.
    QWORD at = 10000 * 8 + 8 * 3;  // inside a read block
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, at, Calls::proc, &pos), 0u);
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_POS | BASS_SYNC_ONETIME, 0, Calls::proc, &once), 0u);
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END, 0, Calls::proc, &end), 0u);
    readAll(ch, 4096);
    readAll(ch, 4096);  // reading on at the end fires END no more
    ASSERT_EQ(pos.seen.size(), 1u);
    EXPECT_EQ(pos.seen[0].second, at) << "fires before any later sample is produced";
    EXPECT_EQ(end.seen.size(), 1u);
    EXPECT_EQ(end.seen[0].second, BASS_ChannelGetLength(ch, BASS_POS_BYTE));
    // Back to the start: the position sync fires again, the one-time one is gone.
    BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE);
    readAll(ch, 4096);
    EXPECT_EQ(pos.seen.size(), 2u);
    EXPECT_EQ(once.seen.size(), 1u);
    // The seek back arms END again, so the second full pass adds one call, whereas the repeated
    // read at the end before it added none.
    EXPECT_EQ(end.seen.size(), 2u);
    EXPECT_EQ(BASS_ChannelSetSync(ch, 99, 0, Calls::proc, &pos), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    BASS_StreamFree(ch);
}

TEST(Syncs, RemovalIsPerChannelAndAllowedFromInsideTheCallback) {
    DWORD a = openRamp(), b = openRamp();
    struct Self {
        HSYNC sync = 0;
        int calls = 0;
    } self;
    // Captures nothing, so that it converts to a plain callback pointer; its state comes through
    // user. It removes the sync by the handle it is passed, while that same sync is being
    // dispatched.
    auto proc = [](HSYNC h, DWORD channel, DWORD, void* user) {
        auto* s = static_cast<Self*>(user);
        s->calls++;
        EXPECT_TRUE(BASS_ChannelRemoveSync(channel, h));
    };
    self.sync = BASS_ChannelSetSync(a, BASS_SYNC_POS, 4000, proc, &self);
    EXPECT_FALSE(BASS_ChannelRemoveSync(b, self.sync)) << "a sync of another channel";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // The first pass crosses byte 4000 and removes the sync. The second pass crosses it again, and
    // the count staying at 1 shows that the removal took hold.
    readAll(a);
    BASS_ChannelSetPosition(a, 0, BASS_POS_BYTE);
    readAll(a);
    EXPECT_EQ(self.calls, 1);
    EXPECT_FALSE(BASS_ChannelRemoveSync(a, self.sync));
    BASS_StreamFree(a);
    BASS_StreamFree(b);
}

TEST(Syncs, ASyncCanFreeItsOwnChannel) {
    DWORD ch = openRamp();
    // Static because a lambda without captures, as the callback type requires, can't reach a local
    // variable of the test.
    static int after = 0;
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS, 8 * 1000, [](HSYNC, DWORD c, DWORD, void*) { EXPECT_TRUE(BASS_StreamFree(c)); }, nullptr);
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS, 8 * 2000, [](HSYNC, DWORD, DWORD, void*) { after++; }, nullptr);
    std::vector<float> buf(8192);
    // Asks for 32768 bytes, 4096 frames, so a single read spans both syncs. The first frees the
    // channel at frame 1000, so 8000 bytes come back and the sync at frame 2000 must not run. No
    // free follows, as the callback has done it.
    DWORD got = BASS_ChannelGetData(ch, buf.data(), 8192 * 4);
    EXPECT_EQ(got, 1000u * 8) << "the read stops where the channel was freed";
    EXPECT_EQ(after, 0);
    EXPECT_EQ(BASS_ChannelGetData(ch, buf.data(), 4096), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(Syncs, RemovalWaitsForACallbackRunningOnAnotherThread) {
    DWORD ch = openRamp();
    struct State {
        std::atomic<bool> inside{false}, release{false}, finished{false};
    } st;
    HSYNC sync = BASS_ChannelSetSync(
        ch, BASS_SYNC_POS, 800,
        [](HSYNC, DWORD, DWORD, void* user) {
            auto* s = static_cast<State*>(user);
            s->inside = true;
            while (!s->release) std::this_thread::yield();
            s->finished = true;
        },
        &st);
    // The reader gets stuck inside the callback at byte 800. Waiting for inside before starting
    // the remover makes sure that the removal begins while the callback is running.
    std::thread reader([&] { readAll(ch); });
    while (!st.inside) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_TRUE(BASS_ChannelRemoveSync(ch, sync));
        EXPECT_TRUE(st.finished) << "returned while the callback still ran";
        removed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(removed);
    // Must come before both joins: the reader is spinning in the callback until release is set,
    // and the remover is waiting for that callback to return.
    st.release = true;
    remover.join();
    reader.join();
    BASS_StreamFree(ch);
}

TEST(Attributes, SlideMovesOverItsTimeAndEndsWithASlideSync) {
    DWORD ch = openRamp();
    Calls slide;
    BASS_ChannelSetSync(ch, BASS_SYNC_SLIDE, 0, Calls::proc, &slide);
    ASSERT_TRUE(BASS_ChannelSetAttribute(ch, BASS_ATTRIB_VOL, 0.0f));
    ASSERT_TRUE(BASS_ChannelSlideAttribute(ch, BASS_ATTRIB_VOL, 1.0f, 100));  // 4410 frames
    EXPECT_TRUE(BASS_ChannelIsSliding(ch, BASS_ATTRIB_VOL));
    EXPECT_FALSE(BASS_ChannelIsSliding(ch, BASS_ATTRIB_PAN));
    // The count covers both channels: 2205 * 2 samples are 2205 frames, or 50 ms of the 100 ms
    // slide, so the volume should have gone half way from 0 to 1.
    readFrames(ch, 2205 * 2);
    float v = -1;
    BASS_ChannelGetAttribute(ch, BASS_ATTRIB_VOL, &v);
    EXPECT_NEAR(v, 0.5f, 0.01f) << "half way after half the time";
    EXPECT_TRUE(slide.seen.empty());
    readFrames(ch, 2205 * 2);
    EXPECT_FALSE(BASS_ChannelIsSliding(ch, BASS_ATTRIB_VOL));
    BASS_ChannelGetAttribute(ch, BASS_ATTRIB_VOL, &v);
    EXPECT_EQ(v, 1.0f);
    ASSERT_EQ(slide.seen.size(), 1u);
    EXPECT_EQ(slide.seen[0].first, DWORD(BASS_ATTRIB_VOL)) << "the data is the attribute";
    BASS_ChannelGetAttribute(ch, BASS_ATTRIB_FREQ, &v);
    EXPECT_EQ(v, 44100.0f);
    // An out-of-range pan is accepted and clamped to 1, unlike an unknown attribute, which is
    // refused.
    EXPECT_TRUE(BASS_ChannelSetAttribute(ch, BASS_ATTRIB_PAN, 3.0f));
    BASS_ChannelGetAttribute(ch, BASS_ATTRIB_PAN, &v);
    EXPECT_EQ(v, 1.0f);
    EXPECT_FALSE(BASS_ChannelSetAttribute(ch, 77, 1.0f));
    BASS_StreamFree(ch);
}

TEST(ChannelLock, HoldsOffReadsOfOtherThreadsAndIsRecursive) {
    DWORD ch = openRamp();
    ASSERT_TRUE(BASS_ChannelLock(ch, TRUE));
    ASSERT_TRUE(BASS_ChannelLock(ch, TRUE));
    std::atomic<bool> read{false};
    std::thread reader([&] {
        readFrames(ch, 512);
        read = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(read);
    EXPECT_TRUE(BASS_ChannelLock(ch, FALSE));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(read) << "still held once";
    // The second unlock matches the second lock and lets the reader go on, so it has to precede
    // the join. A third unlock fails because this thread no longer holds the lock.
    EXPECT_TRUE(BASS_ChannelLock(ch, FALSE));
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_FALSE(BASS_ChannelLock(ch, FALSE));
    BASS_StreamFree(ch);
}

TEST(Positions, SecondsAndBytesConvertInWholeFrames) {
    DWORD ch = openRamp();
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(ch, 1.0), QWORD(44100 * 8));
    // One and a half frames round down to one, 8 bytes. In the other direction the 3 bytes past
    // 44100 whole frames are dropped, giving exactly one second.
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(ch, 1.0 / 44100 * 1.5), QWORD(8));
    EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(ch, 44100 * 8 + 3), 1.0);
    EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), QWORD(4 * 44100 * 8));
    BASS_StreamFree(ch);
}

// Stepping through a stream byte by byte: every position up to the length is taken (in whole
// frames), the first byte beyond it is refused.
TEST(Positions, SeeksUpToTheLengthAreTakenAndBeyondItRefused) {
    DWORD ch = openRamp();
    const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    EXPECT_TRUE(BASS_ChannelSetPosition(ch, length - 1, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), length - 8) << "rounded down to the frame";
    EXPECT_TRUE(BASS_ChannelSetPosition(ch, length, BASS_POS_BYTE));
    // Rounded down to a frame, length + 1 and length + 7 would both land on the length, which is
    // allowed. They are refused all the same, so the limit applies to the position as given,
    // before rounding.
    for (QWORD beyond : {length + 1, length + 7, length + 8}) {
        EXPECT_FALSE(BASS_ChannelSetPosition(ch, beyond, BASS_POS_BYTE)) << beyond - length;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    }
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), length) << "a refused seek moves nothing";
    BASS_StreamFree(ch);
}

// An end set before the length cuts the data there: reads stop at that frame and END fires
// there, after a seek back too; an end at or past the length is the channel's own again.
TEST(Positions, AnEndBeforeTheLengthCutsTheDataThere) {
    DWORD ch = openRamp();
    // Read before the cut is set, as the reference that each shortened read is compared with.
    const std::vector<float> whole = readAll(ch);
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE));
    Calls atCut, end;
    const QWORD cut = 44100 * 8 + 3 * 8;  // 1 s and 3 frames
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, cut, Calls::proc, &atCut), 0u);
    ASSERT_NE(BASS_ChannelSetSync(ch, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, Calls::proc, &end), 0u);
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, cut, BASS_POS_END));
    // The cut is at frame 44103. Starting at 0 leaves 44103 frames, starting at frame 22050 leaves
    // 22053, and starting 100 frames past the cut leaves nothing; each count is doubled for the
    // two channels.
    struct Case {
        QWORD from;
        size_t samples;
    } reads[] = {{0, (44100 + 3) * 2}, {22050 * 8, (22050 + 3) * 2}, {cut + 800, 0}};
    for (const Case& c : reads) {
        SCOPED_TRACE(c.from);
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, c.from, BASS_POS_BYTE));
        const std::vector<float> got = readAll(ch, 4096);
        ASSERT_EQ(got.size(), c.samples);
        // Dividing by 4 turns a byte position into an index of floats: byte 176400 is sample
        // 44100, the left sample of frame 22050.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + long(c.from / 4)));
        ASSERT_FALSE(end.seen.empty());
        EXPECT_EQ(end.seen.back().second, std::max(cut, c.from)) << "END where the data stopped";
    }
    // Each of the three reads ends with one END, even the one that starts past the cut and gets no
    // data. That one doesn't cross the cut, so the position sync has one call fewer.
    EXPECT_EQ(end.seen.size(), 3u);
    EXPECT_EQ(atCut.seen.size(), 2u) << "a position sync at the cut fires before it";
    // At or past the length: the channel's own end.
    const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    // Both values lift the cut. The last 800 bytes are 100 frames, so 200 samples show that data
    // is again read up to the file's end.
    for (QWORD at : {length, QWORD(-1)}) {
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, at, BASS_POS_END));
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, length - 800, BASS_POS_BYTE));
        EXPECT_EQ(readAll(ch, 4096).size(), 200u);
    }
    EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), length) << "the length is the file's";
    BASS_StreamFree(ch);
}

// Levels of a decoding channel: 20 ms from the position on, the peak of each side scaled to
// 32768; a read that fails answers 0, never all bits set (which would read as a loud level).
TEST(Levels, PeaksOfTheNextTwentyMillisecondsAndZeroOnFailure) {
    DWORD ch = openRamp();
    // The low word is the left peak and the high word the right. A value near 16384 means half of
    // full scale. Measuring consumes the data: the position moves on by 882 frames, 20 ms at 44100
    // Hz.
    DWORD level = BASS_ChannelGetLevel(ch);
    EXPECT_NEAR(double(level & 0xFFFF), 16384, 100);
    EXPECT_NEAR(double(level >> 16), 16384, 100);
    EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), QWORD(882 * 8));
    const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    ASSERT_TRUE(BASS_ChannelSetPosition(ch, length, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelGetLevel(ch), 0u) << "at the end";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    BASS_StreamFree(ch);
    EXPECT_EQ(BASS_ChannelGetLevel(ch), 0u) << "freed";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // Opened without BASS_STREAM_DECODE and not started, so there is no decoded data to measure on
    // request; the answer is 0 with an error code of its own.
    DWORD playing = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_NE(playing, 0u);
    EXPECT_EQ(BASS_ChannelGetLevel(playing), 0u) << "not a decoding channel";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    BASS_StreamFree(playing);
}

}  // namespace
