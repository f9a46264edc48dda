// The output mixer on the file output: volume and its boost as heard, fades with their
// completion, sources moving between mixers, speakers and rate, delayed removal, stall reports,
// and callbacks for a mixer that is gone. In real time: a fade is started while its source
// still plays, however fast or slow the machine is.
#include "engine/KWOutputMixer.h"
#include "platform/audio/channel_chain.h"
#include "platform/foundation/log.h"
#include "tests/engine/engine_test_util.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

class OutputMixer : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
        ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
    }
    // Every device a test initialised.
    void TearDown() override {
        BASS_DEVICEINFO info;
        for (DWORD d = 0; BASS_GetDeviceInfo(d, &info); ++d)
            if (BASS_SetDevice(d)) BASS_Free();
    }

    // The left channel of what the file output wrote (the device is freed to close the file).
    static std::vector<float> heardLeft() {
        BASS_Free();
        return perChannel(readOutput(), 2)[0];
    }
    static double heardSeconds(const std::shared_ptr<KWOutputMixer>& mixer) {
        return BASS_ChannelBytes2Seconds(mixer->mainHandle(),
                                         BASS_ChannelGetPosition(mixer->mainHandle(), BASS_POS_BYTE));
    }
    // A mixer playing a long constant-level source, heard for a while already.
    std::shared_ptr<KWOutputMixer> playing(float level = 0.5f) {
        auto mixer = KWOutputMixer::initWithCurrentParameters();
        EXPECT_TRUE(mixer);
        mixer->setVolume(100);
        source_ = TestSource::open(levelsFile("mixer-long", {level, level}, 30));
        EXPECT_TRUE(mixer->attachSource(source_));
        mixer->play();
        EXPECT_TRUE(waitFor([&] { return heardSeconds(mixer) > 0.2; }));
        return mixer;
    }
    std::shared_ptr<TestSource> source_;
};

TEST_F(OutputMixer, VolumeStepsSetTheAttributeAndTheBoostAndAreHeard) {
    struct Step {
        float volume;
        float attribute;
        float boost;  // 0: no boost effect
    } steps[] = {{50, 0.5f, 0}, {150, 1, 1.5f}, {200, 1, 2}, {100, 1, 0}};
    auto mixer = KWOutputMixer::initWithCurrentParameters();
    ASSERT_TRUE(mixer);
    const std::string dc = levelsFile("mixer-dc", {0.25f, 0.25f}, 0.05);
    uint32_t boost = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.volume);
        mixer->setVolume(step.volume);
        float attribute = -1;
        BASS_ChannelGetAttribute(mixer->mainHandle(), BASS_ATTRIB_VOL, &attribute);
        EXPECT_EQ(attribute, step.attribute);
        if (step.boost > 0) {
            ASSERT_NE(mixer->volumeEffect(), 0u);
            if (boost) {
                EXPECT_EQ(mixer->volumeEffect(), boost) << "the same effect, set again";
            }
            boost = mixer->volumeEffect();
            // One effect on the stream, at priority 1: ahead of every other member of its chain.
            KWAUDIO_CHAINITEM chain[4];
            ASSERT_EQ(KWAudio_ChannelGetChain(mixer->mainHandle(), chain, 4), 1u);
            EXPECT_EQ(chain[0].handle, boost);
            EXPECT_EQ(chain[0].priority, 1);
            EXPECT_EQ(chain[0].type, DWORD(BASS_FX_BFX_VOLUME));
            BASS_BFX_VOLUME params{BASS_BFX_CHANALL, 0};
            ASSERT_TRUE(BASS_FXGetParameters(boost, &params));
            EXPECT_EQ(params.fVolume, step.boost);
            params.lChannel = 0;
            ASSERT_TRUE(BASS_FXGetParameters(boost, &params));
            EXPECT_EQ(params.fVolume, 1.0f) << "the global volume stays";
        } else {
            EXPECT_EQ(mixer->volumeEffect(), 0u);
            EXPECT_EQ(KWAudio_ChannelGetChain(mixer->mainHandle(), nullptr, 0), 0u);
            if (boost) {
                BASS_BFX_VOLUME params{};
                EXPECT_FALSE(BASS_FXGetParameters(boost, &params)) << "the boost is gone";
            }
        }
        // Each step plays a short clip to its end (a mixer that ended starts again from its beginning).
        auto source = TestSource::open(dc);
        ASSERT_TRUE(mixer->attachSource(source));
        mixer->restart();
        ASSERT_TRUE(waitFor([&] {
            return BASS_ChannelGetPosition(source->sourceHandle(), BASS_POS_BYTE) ==
                       BASS_ChannelGetLength(source->sourceHandle(), BASS_POS_BYTE) &&
                   !mixer->isPlaying();
        }));
        mixer->removeSource(source);
    }
    // What was heard: one level per step, in order (a change of volume is smoothed over a few
    // milliseconds, then holds).
    std::vector<float> levels;
    const std::vector<float> left = heardLeft();
    for (size_t i = 0, run = 0; i < left.size(); i += run) {
        for (run = 1; i + run < left.size() && left[i + run] == left[i];) ++run;
        if (left[i] != 0 && run >= 1000) levels.push_back(left[i]);
    }
    EXPECT_EQ(levels, (std::vector<float>{0.125f, 0.375f, 0.5f, 0.25f}));
}

TEST_F(OutputMixer, FadeOutRampsToSilenceThenStopsAndCompletesOnceOffTheMainThread) {
    // Without a time: stopped and completed before the call returns, on the calling thread.
    auto other = KWOutputMixer::initWithCurrentParameters();
    int now = 0;
    const std::thread::id caller = std::this_thread::get_id();
    other->setCompletionBlock([&] { now += std::this_thread::get_id() == caller; });
    other->stopWithFadeOut(0);
    EXPECT_EQ(now, 1);
    EXPECT_FALSE(other->completionBlock());

    auto mixer = playing();
    std::atomic<int> runs{0};
    std::thread::id where;
    mixer->setCompletionBlock([&] {
        where = std::this_thread::get_id();
        ++runs;
    });
    mixer->stopWithFadeOut(0.08);
    EXPECT_TRUE(mixer->isFading());
    ASSERT_TRUE(waitFor([&] { return runs > 0; }));
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_FALSE(mixer->isPlaying());
    EXPECT_FALSE(mixer->completionBlock());

    const std::vector<float> left = heardLeft();
    size_t full = 0;
    while (full < left.size() && left[full] != 0.5f) ++full;
    size_t ramp = full;
    while (ramp < left.size() && left[ramp] == 0.5f) ++ramp;
    size_t silent = ramp;
    while (silent < left.size() && left[silent] != 0) {
        ASSERT_LE(left[silent], left[silent - 1]) << "falls at frame " << silent;
        ++silent;
    }
    ASSERT_LT(silent, left.size());
    EXPECT_NEAR(double(silent - ramp), 0.08 * 44100, 0.011 * 44100) << "an 80 ms ramp, to within a mixing block";
    for (size_t i = silent; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << "silence after the fade";
    EXPECT_EQ(runs, 1);
}

// The end of a volume slide, as a witness that runs after the mixer's own handler.
struct SlideWitness {
    std::atomic<int> calls{0};
    std::atomic<DWORD> state{0};
    std::atomic<int> completionsSeen{0};
    std::atomic<int>* completions = nullptr;
    static void proc(HSYNC, DWORD channel, DWORD data, void* user) {
        auto* w = static_cast<SlideWitness*>(user);
        if (data != BASS_ATTRIB_VOL) return;
        w->state = BASS_ChannelIsActive(channel);
        w->completionsSeen = w->completions->load();
        ++w->calls;
    }
};

// A fade-out with a completion that counts its runs, interrupted by `then` before any of it is
// played, with a witness of the slide's end behind the mixer's own handler.
struct InterruptedFade {
    SlideWitness witness;
    std::atomic<int> runs{0};
    std::shared_ptr<KWOutputMixer> mixer;  // goes first, with the witness's sync
};

std::unique_ptr<InterruptedFade> interruptedFade(std::shared_ptr<KWOutputMixer> mixer,
                                                 const std::function<void(KWOutputMixer&)>& then) {
    auto fade = std::make_unique<InterruptedFade>();
    fade->witness.completions = &fade->runs;
    fade->mixer = std::move(mixer);
    fade->mixer->setCompletionBlock([runs = &fade->runs] { ++*runs; });
    BASS_ChannelLock(fade->mixer->mainHandle(), TRUE);
    fade->mixer->stopWithFadeOut(0.08);
    then(*fade->mixer);
    BASS_ChannelSetSync(fade->mixer->mainHandle(), BASS_SYNC_SLIDE, 0, SlideWitness::proc, &fade->witness);
    BASS_ChannelLock(fade->mixer->mainHandle(), FALSE);
    return fade;
}

TEST_F(OutputMixer, APauseOrStopDuringAFadeOutKeepsItsCompletionFromRunning) {
    const std::pair<const char*, std::function<void(KWOutputMixer&)>> cases[] = {
        {"pause", [](KWOutputMixer& m) { m.pause(); }},
        {"stop", [](KWOutputMixer& m) { m.stop(); }},
    };
    for (const auto& [what, halt] : cases) {
        SCOPED_TRACE(what);
        auto fade = interruptedFade(playing(), halt);
        KWOutputMixer& mixer = *fade->mixer;
        EXPECT_NE(BASS_ChannelIsActive(mixer.mainHandle()), DWORD(BASS_ACTIVE_PLAYING));
        EXPECT_TRUE(mixer.completionBlock()) << "kept for a later fade";
        // The stream goes on from outside the mixer (as when the output is started again): the
        // slide runs to its end, and nothing stops the stream or runs the completion then.
        ASSERT_TRUE(BASS_ChannelPlay(mixer.mainHandle(), FALSE));
        ASSERT_TRUE(waitFor([&] { return fade->witness.calls > 0; }));
        EXPECT_EQ(fade->witness.state.load(), DWORD(BASS_ACTIVE_PLAYING));
        EXPECT_EQ(fade->runs, 0);
        EXPECT_TRUE(mixer.completionBlock());
    }
}

TEST_F(OutputMixer, AStartDuringAFadeOutDropsItAndItsCompletion) {
    const std::pair<const char*, std::function<void(KWOutputMixer&)>> cases[] = {
        {"play", [](KWOutputMixer& m) { m.play(); }},
        {"playWithFadeIn", [](KWOutputMixer& m) { m.playWithFadeIn(0.08); }},
        {"restart", [](KWOutputMixer& m) { m.restart(); }},
    };
    for (const auto& [what, start] : cases) {
        SCOPED_TRACE(what);
        // A start within the fade (a pause, then play at once): the end of the slide under way
        // stops nothing and completes nothing.
        auto fade = interruptedFade(playing(), start);
        EXPECT_FALSE(fade->mixer->completionBlock());
        ASSERT_TRUE(waitFor([&] { return fade->witness.calls > 0; }));
        EXPECT_EQ(fade->witness.state.load(), DWORD(BASS_ACTIVE_PLAYING));
        EXPECT_EQ(fade->witness.completionsSeen.load(), 0);
        EXPECT_EQ(fade->runs, 0);
    }
    // The fade-in slides the attribute from silence to full; a boost above 100 % stays on the
    // stream throughout, so the gain ends at the volume asked for.
    auto mixer = playing();
    mixer->setVolume(150);
    const uint32_t boost = mixer->volumeEffect();
    ASSERT_NE(boost, 0u);
    mixer->playWithFadeIn(0.08);
    ASSERT_TRUE(waitFor([&] { return !mixer->isFading(); }));
    float volume = -1;
    BASS_ChannelGetAttribute(mixer->mainHandle(), BASS_ATTRIB_VOL, &volume);
    EXPECT_EQ(volume, 1.0f);
    EXPECT_EQ(mixer->volumeEffect(), boost);
    BASS_BFX_VOLUME params{BASS_BFX_CHANALL, 0};
    ASSERT_TRUE(BASS_FXGetParameters(boost, &params));
    EXPECT_EQ(params.fVolume, 1.5f);
}

TEST_F(OutputMixer, AttachMovesASourceAtUnityAndRefusesAFreedChannel) {
    auto first = KWOutputMixer::initWithCurrentParameters();
    auto second = KWOutputMixer::initWithCurrentParameters();
    auto source = TestSource::open(fixture("tone-44k-2ch.f32.wav"));
    ASSERT_TRUE(source);
    ASSERT_TRUE(first->attachSource(source));
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(source->sourceHandle()), first->mainHandle());
    source->setVolume(30);
    ASSERT_TRUE(second->attachSource(source));
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(source->sourceHandle()), second->mainHandle());
    EXPECT_EQ(source->volume(), 100.0f);
    float attribute = 0;
    BASS_ChannelGetAttribute(source->sourceHandle(), BASS_ATTRIB_VOL, &attribute);
    EXPECT_EQ(attribute, 1.0f);
    EXPECT_EQ(second->inputSources().count(source->sourceHandle()), 1u);

    auto gone = TestSource::open(fixture("tone-44k-2ch.f32.wav"));
    const uint32_t handle = gone->sourceHandle();
    gone->freeChannel();
    kw::LogCapture log;
    EXPECT_FALSE(second->attachSource(gone));
    EXPECT_TRUE(log.contains("Error: 5 attaching source to mixer: " + fixture("tone-44k-2ch.f32.wav")));
    EXPECT_EQ(second->inputSources().count(handle), 0u);
    EXPECT_EQ(second->inputSources().count(0), 0u);
}

TEST_F(OutputMixer, TakesTheDevicesSpeakersAndItsRateOrTheRateGiven) {
    BASS_Free();
    OutputDevice surround = addOutputDevice("six", 6, std::nullopt);
    ASSERT_TRUE(BASS_Init(int(deviceNamed(surround.name.c_str())), 48000, 0, nullptr, nullptr));
    struct Case {
        const char* what;
        std::shared_ptr<KWOutputMixer> mixer;
        uint64_t rate;
    } cases[] = {{"current parameters", KWOutputMixer::initWithCurrentParameters(), 48000},
                 {"a rate of its own", KWOutputMixer::initWithSamplingRate(32000), 32000}};
    for (const Case& c : cases) {
        ASSERT_TRUE(c.mixer) << c.what;
        BASS_CHANNELINFO channel{};
        ASSERT_TRUE(BASS_ChannelGetInfo(c.mixer->mainHandle(), &channel));
        EXPECT_EQ(channel.chans, 6u) << c.what;
        EXPECT_EQ(c.mixer->sampleRate(), c.rate) << c.what;
    }
}

TEST_F(OutputMixer, SourcesFadedOutAreDroppedAndTheLastCompletesOnTheMainQueue) {
    auto mixer = playing();
    auto second = TestSource::open(levelsFile("mixer-second", {0.1f, 0.1f}, 30));
    ASSERT_TRUE(mixer->attachSource(second));
    ASSERT_EQ(mixer->inputSources().size(), 2u);
    std::vector<std::thread::id> where;
    mixer->setCompletionBlock([&] { where.push_back(std::this_thread::get_id()); });
    mixer->removeAllSourcesAfterFadeOut(0.05);
    ASSERT_TRUE(drainUntil([&] { return !where.empty(); }));
    EXPECT_EQ(where, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(mixer->inputSources().empty());
    // Still in the stream, silent, until released.
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(second->sourceHandle()), mixer->mainHandle());
    float volume = 1;
    BASS_ChannelGetAttribute(second->sourceHandle(), BASS_ATTRIB_VOL, &volume);
    EXPECT_EQ(volume, 0.0f);

    // Without a time: at once.
    ASSERT_TRUE(mixer->attachSource(second));
    mixer->removeAllSourcesAfterFadeOut(0);
    EXPECT_TRUE(mixer->inputSources().empty());
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(second->sourceHandle()), 0u);
}

// A WAV read through file procedures that hold back at an offset until opened.
struct Gate {
    FILE* file = nullptr;
    long holdAt = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};
const BASS_FILEPROCS kGateProcs = {
    [](void*) {},
    [](void*) -> QWORD { return 0; },
    [](void* buffer, DWORD length, void* user) -> DWORD {
        auto* gate = static_cast<Gate*>(user);
        if (ftell(gate->file) >= gate->holdAt) {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });
        }
        return DWORD(fread(buffer, 1, std::min<DWORD>(length, 16384), gate->file));
    },
    [](QWORD offset, void* user) -> BOOL { return fseek(static_cast<Gate*>(user)->file, long(offset), SEEK_SET) == 0; },
};

class StallRecorder final : public KWOutputMixerDelegate {
public:
    void outputMixerDidStall(uint32_t mixer) override { reports.push_back({true, mixer, std::this_thread::get_id()}); }
    void outputMixerDidUnstall(uint32_t mixer) override {
        reports.push_back({false, mixer, std::this_thread::get_id()});
    }
    struct Report {
        bool stalled;
        uint32_t mixer;
        std::thread::id thread;
    };
    std::vector<Report> reports;
};

TEST_F(OutputMixer, AStallAndItsEndAreReportedOnTheMainQueue) {
    Gate gate;
    gate.file = fopen(levelsFile("mixer-gated", {0.3f, 0.3f}, 3).c_str(), "rb");
    gate.holdAt = 400000;
    ASSERT_NE(gate.file, nullptr);
    // Its buffer fills before the hold (the creation waits for it), then runs dry there.
    const DWORD buffer = BASS_GetConfig(BASS_CONFIG_NET_BUFFER);
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    auto source = std::make_shared<TestSource>(
        kw::URL::fileURLWithPath("gated"),
        BASS_StreamCreateFileUser(STREAMFILE_BUFFER, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, &kGateProcs, &gate));
    ASSERT_NE(source->sourceHandle(), 0u);
    auto mixer = KWOutputMixer::initWithCurrentParameters();
    auto delegate = std::make_shared<StallRecorder>();
    mixer->setDelegate(delegate);
    ASSERT_TRUE(mixer->attachSource(source));
    mixer->play();
    ASSERT_TRUE(drainUntil([&] { return !delegate->reports.empty(); }));
    gate.release();
    ASSERT_TRUE(drainUntil([&] { return delegate->reports.size() >= 2; }));
    EXPECT_TRUE(delegate->reports[0].stalled);
    EXPECT_FALSE(delegate->reports[1].stalled);
    for (const auto& report : delegate->reports) {
        EXPECT_EQ(report.mixer, mixer->mainHandle());
        EXPECT_EQ(report.thread, std::this_thread::get_id());
    }
    // A stall that reaches a stopped stream (the stop and the sync crossing) is not reported,
    // but the end of one that was reported always is, stopped or not: the host is never left
    // stalled. Only the low byte of the sync's data tells stalled from resumed.
    kw::bass::CallbackToken token(mixer);
    auto stallsReported = [&] {
        std::vector<bool> stalls;
        for (const auto& report : delegate->reports) stalls.push_back(report.stalled);
        return stalls;
    };
    delegate->reports.clear();
    mixer->pause();  // paused is not stopped
    __stallCallback(0, mixer->mainHandle(), 0x100, token.userPointer());
    ASSERT_TRUE(drainUntil([&] { return !delegate->reports.empty(); }));
    mixer->stop();
    __stallCallback(0, mixer->mainHandle(), 0, token.userPointer());  // not reported
    __stallCallback(0, mixer->mainHandle(), 1, token.userPointer());  // ends the reported stall
    __stallCallback(0, mixer->mainHandle(), 1, token.userPointer());  // nothing left to end
    ASSERT_TRUE(drainUntil([&] { return delegate->reports.size() >= 2; })) << "the stall's end was dropped";
    kw_dispatch_main_drain(50ms);
    EXPECT_EQ(stallsReported(), (std::vector<bool>{true, false}));
    // Nor is a stall and its end that both reach the stopped stream.
    delegate->reports.clear();
    __stallCallback(0, mixer->mainHandle(), 0, token.userPointer());
    __stallCallback(0, mixer->mainHandle(), 1, token.userPointer());
    kw_dispatch_main_drain(50ms);
    EXPECT_TRUE(delegate->reports.empty());
    mixer.reset();
    source.reset();
    fclose(gate.file);
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, buffer);
}

TEST_F(OutputMixer, AMixerReleasedDuringItsFadeHearsNothingMore) {
    auto mixer = playing();
    auto runs = std::make_shared<std::atomic<int>>(0);
    mixer->setCompletionBlock([runs] { ++*runs; });
    auto delegate = std::make_shared<StallRecorder>();
    mixer->setDelegate(delegate);
    const uint32_t stream = mixer->mainHandle();
    mixer->stopWithFadeOut(0.08);
    mixer->removeSource(source_, 0.05);
    std::weak_ptr<KWOutputMixer> weak = mixer;
    mixer.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_STOPPED));
    kw_dispatch_main_drain(100ms);
    EXPECT_EQ(*runs, 0);
    EXPECT_TRUE(delegate->reports.empty());
}

}  // namespace
