// A mixer playing on a device: the heard position of its sources, a seek through it, and sources
// that stall it or whose reads are held up.
#include "tests/platform/audio/audio_mixer_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

class MixerPlaying : public ::testing::Test {
protected:
    void init(DWORD bufferMs) {
        initLibrary();
        BASS_SetConfig(BASS_CONFIG_BUFFER, bufferMs);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
        ASSERT_TRUE(BASS_Init(int(deviceNamed("Null Output")), 44100, 0, nullptr, nullptr));
        for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
    }
    void TearDown() override {
        BASS_Free();
        BASS_SetDevice(0);
    }
};

TEST_F(MixerPlaying, TheHeardPositionOfASourceLagsItsDecodeByTheBuffer) {
    init(300);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
    DWORD src = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, kDecode);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
    // Both read from a mix-time sync at 1 s, where the mixing is held, so they belong together.
    static std::atomic<double> heard{-1}, decoded{-1};
    BASS_Mixer_ChannelSetSync(
        src, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(src, 1.0),
        [](HSYNC, DWORD c, DWORD, void*) {
            heard = BASS_ChannelBytes2Seconds(c, BASS_Mixer_ChannelGetPosition(c, BASS_POS_BYTE));
            decoded = BASS_ChannelBytes2Seconds(c, BASS_Mixer_ChannelGetPosition(c, BASS_POS_DECODE));
        },
        nullptr);
    // The start and end as heard, on the sync thread.
    static std::atomic<int> starts{0}, ends{0};
    BASS_Mixer_ChannelSetSync(
        src, BASS_SYNC_POS | BASS_SYNC_ONETIME, 0, [](HSYNC, DWORD, DWORD, void*) { starts++; }, nullptr);
    BASS_Mixer_ChannelSetSync(
        src, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, [](HSYNC, DWORD, DWORD, void*) { ends++; }, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    EXPECT_DOUBLE_EQ(decoded, 1.0);
    EXPECT_NEAR(decoded - heard, 0.3 + kClockDeviceBuffer, 0.021) << "the buffers behind, to within an update period";
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), BASS_ChannelGetLength(src, BASS_POS_BYTE));
    ASSERT_TRUE(waitFor([&] { return ends.load() == 1; }));
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(MixerPlaying, AfterASeekThroughTheMixerTheTargetIsHeardAtOnceThenOnwards) {
    init(300);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
    DWORD src = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, kDecode);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, kJoin));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    const QWORD half = BASS_ChannelSeconds2Bytes(src, 0.5), target = BASS_ChannelSeconds2Bytes(src, 2.5);
    ASSERT_TRUE(waitFor([&] { return BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE) >= half; }));
    // The engine's seek: stop, move the source, flush the mixer, play on.
    ASSERT_TRUE(BASS_ChannelStop(mixer));
    ASSERT_TRUE(BASS_Mixer_ChannelSetPosition(src, target, BASS_POS_BYTE));
    BASS_ChannelLock(mixer, TRUE);
    ASSERT_TRUE(BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE));
    BASS_ChannelLock(mixer, FALSE);
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), target);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    QWORD last = target;
    while (BASS_ChannelIsActive(mixer) != BASS_ACTIVE_STOPPED) {
        QWORD now = BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE);
        ASSERT_GE(now, last) << "never back before the target";
        last = now;
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), BASS_ChannelGetLength(src, BASS_POS_BYTE));
}

struct SlowFile {
    FILE* f = nullptr;
    std::atomic<long> pauseAt{-1};
};

const BASS_FILEPROCS kSlowProcs = {
    [](void*) {},
    [](void*) -> QWORD { return 0; },  // no size: read once, in order, so a slow read stalls
    [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* s = static_cast<SlowFile*>(u);
        if (s->pauseAt >= 0 && ftell(s->f) >= s->pauseAt) {
            s->pauseAt = -1;
            std::this_thread::sleep_for(milliseconds(400));
        }
        return DWORD(fread(buffer, 1, std::min<DWORD>(length, 16384), s->f));
    },
    [](QWORD offset, void* u) -> BOOL { return fseek(static_cast<SlowFile*>(u)->f, long(offset), SEEK_SET) == 0; },
};

TEST_F(MixerPlaying, ASlowSourceStallsTheMixerThenItResumes) {
    init(100);
    // A buffer shorter than the slow read's pause, which then runs the source dry.
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    SlowFile slow;
    slow.f = fopen(fixture("tone-44k-2ch.s16.wav").c_str(), "rb");
    ASSERT_NE(slow.f, nullptr);
    slow.pauseAt = 200000;
    DWORD src = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kDecode, &kSlowProcs, &slow);
    ASSERT_NE(src, 0u);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
    static std::mutex mutex;
    static std::vector<DWORD> reports;
    reports.clear();
    BASS_ChannelSetSync(
        mixer, BASS_SYNC_STALL, 0,
        [](HSYNC, DWORD, DWORD data, void*) {
            std::lock_guard lock(mutex);
            reports.push_back(data);
        },
        nullptr);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STALLED; }));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return reports.size() >= 2 && reports.size() % 2 == 0;
    }));
    std::lock_guard lock(mutex);
    // Each stall reported once, then its end once (a loaded machine may add stalls of its own).
    for (size_t i = 0; i < reports.size(); i++) EXPECT_EQ(reports[i], DWORD(i % 2)) << "report " << i;
    BASS_StreamFree(src);
    fclose(slow.f);
}

// A file read through procedures whose read is held up on demand, beside a constant source in
// a playing mixer.
struct HeldFile {
    FILE* f = nullptr;
    std::atomic<bool> hold{false};
    std::atomic<int> waiting{0};  // reads held up now
};

const BASS_FILEPROCS kHeldProcs = {
    [](void*) {},
    [](void* u) -> QWORD {
        FILE* f = static_cast<HeldFile*>(u)->f;
        long at = ftell(f);
        fseek(f, 0, SEEK_END);
        long size = ftell(f);
        fseek(f, at, SEEK_SET);
        return QWORD(size);
    },
    [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* h = static_cast<HeldFile*>(u);
        if (h->hold) {
            h->waiting++;
            auto end = steady_clock::now() + seconds(60);  // never for ever, should the test fail
            while (h->hold && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
            h->waiting--;
        }
        return DWORD(fread(buffer, 1, std::min<DWORD>(length, 16384), h->f));
    },
    [](QWORD offset, void* u) -> BOOL { return fseek(static_cast<HeldFile*>(u)->f, long(offset), SEEK_SET) == 0; },
};

// While the file's read is held up (the window it keeps ran out, or a seek far away needs the
// file read again), the mixing thread goes on: the other source is heard without a gap, the
// held stream stalls, its state is answered at once on another thread, and it resumes once
// the read returns.
TEST_F(MixerPlaying, AUserFileWhoseReadIsHeldUpNeverHoldsUpTheMixer) {
    init(100);
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 65536);
    constexpr int64_t kSteadyFrames = 44100 * 60;
    const std::string level = levelsFile({0.25f, 0.25f}, 44100, size_t(kSteadyFrames));
    for (bool seek : {false, true}) {
        SCOPED_TRACE(seek ? "a seek far away" : "the window runs out");
        HeldFile file;
        file.f = fopen(fixture("long-44k-2ch.flac").c_str(), "rb");
        ASSERT_NE(file.f, nullptr);
        DWORD held = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kDecode, &kHeldProcs, &file);
        ASSERT_NE(held, 0u) << BASS_ErrorGetCode();
        // Only the constant source is heard: every frame of the mix is its level.
        BASS_ChannelSetAttribute(held, BASS_ATTRIB_VOL, 0);
        DWORD steady = BASS_StreamCreateFile(FALSE, level.c_str(), 0, 0, kDecode);
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, held, BASS_MIXER_CHAN_NORAMPIN));
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, steady, BASS_MIXER_CHAN_NORAMPIN));
        static std::atomic<int64_t> mixed{0}, off{0};
        mixed = off = 0;
        BASS_ChannelSetDSP(
            mixer,
            [](HDSP, DWORD, void* buffer, DWORD length, void*) {
                const float* s = static_cast<const float*>(buffer);
                const int64_t frames = length / (2 * sizeof(float)), first = mixed.load();
                int64_t wrong = 0;
                for (int64_t i = 0; i < frames && first + i < kSteadyFrames; i++)
                    wrong += (s[2 * i] != 0.25f) + (s[2 * i + 1] != 0.25f);
                off += wrong;
                mixed += frames;
                // The unpaced clock held to about twenty times real time, so that the constant
                // source lasts through the test.
                std::this_thread::sleep_for(microseconds(frames * 1000000 / 44100 / 20));
            },
            nullptr, 0);
        // Each stall reported once, then its end (a loaded machine may add stalls of its own).
        static std::atomic<int> stalls{0}, resumes{0};
        stalls = resumes = 0;
        BASS_ChannelSetSync(
            held, BASS_SYNC_STALL, 0, [](HSYNC, DWORD, DWORD data, void*) { (data ? resumes : stalls)++; }, nullptr);
        ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        ASSERT_TRUE(waitFor([&] { return mixed.load() >= 44100; }));

        file.hold = true;
        const QWORD far = BASS_ChannelSeconds2Bytes(held, 40.0);
        if (seek) {
            auto moved =
                std::async(std::launch::async, [&] { return BASS_Mixer_ChannelSetPosition(held, far, BASS_POS_BYTE); });
            if (moved.wait_for(seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "the seek waits for the held read";
                file.hold = false;
            }
            EXPECT_TRUE(moved.get());
        }
        EXPECT_TRUE(waitFor([&] { return file.waiting.load() > 0; })) << "the read is held up";
        EXPECT_TRUE(waitFor([&] {
            auto state = std::async(std::launch::async, [&] { return BASS_ChannelIsActive(held); });
            if (state.wait_for(seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "the state waits for the held read";
                file.hold = false;
            }
            return state.get() == BASS_ACTIVE_STALLED;
        }));
        // Three seconds mixed while the read is held up, none of it short of the other source.
        const int64_t before = mixed.load();
        EXPECT_TRUE(waitFor([&] { return mixed.load() >= before + 3 * 44100; }))
            << "the mixing waits for the held read";
        EXPECT_TRUE(file.hold.load());
        EXPECT_TRUE(waitFor([&] { return stalls.load() >= 1; })) << "the stall is reported";

        file.hold = false;
        EXPECT_TRUE(waitFor(
            [&] { return resumes.load() == stalls.load() && BASS_ChannelIsActive(held) == BASS_ACTIVE_PLAYING; }));
        const QWORD resumedAt = BASS_Mixer_ChannelGetPosition(held, BASS_POS_BYTE);
        EXPECT_TRUE(waitFor([&] {
            return BASS_Mixer_ChannelGetPosition(held, BASS_POS_BYTE) >=
                   resumedAt + BASS_ChannelSeconds2Bytes(held, 1.0);
        }));
        if (seek) {
            EXPECT_GE(BASS_Mixer_ChannelGetPosition(held, BASS_POS_BYTE), far);
        }
        EXPECT_EQ(off.load(), 0) << "the other source was not heard throughout";
        BASS_StreamFree(mixer);
        BASS_StreamFree(held);
        BASS_StreamFree(steady);
        fclose(file.f);
    }
}

}  // namespace
