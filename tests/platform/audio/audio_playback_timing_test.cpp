// Streams played on a device, in time: the heard position and state, the threads syncs run on,
// the update threads that fill the buffers, and the fast clock's wait for work in flight.
#include "tests/platform/audio/audio_playback_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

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
