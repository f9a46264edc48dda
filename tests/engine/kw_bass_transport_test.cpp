// The engine's transport: the state reports of play, pause, resume and stop, the position pulse
// while playing, fades of a change of state as heard on a file-writing device (a pause followed
// at once by play keeps playing), mute through a resume, exclusive use of the device and the
// alert when another process holds it, the debounced stall reports, triggers and pauses that
// come from library threads, and the count of network activity. In real time: a pause is made
// while its fade still runs, however fast or slow the machine is.
#include "engine/KWBass.h"
#include "engine/KWBassUtils.h"
#include "platform/foundation/log.h"
#include "tests/engine/engine_test_util.h"
#include "tests/platform/coreaudio/hog_process.h"

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace kw::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const AudioChannelLabel L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right;

class Reports final : public KWBassPlayDelegate {
public:
    uint32_t implementedReports() const override { return reports; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
    void bassPlaybackStateChanged(const Bass& bass) override {
        states.push_back(bass->bassState());
        threads.push_back(std::this_thread::get_id());
    }
    void bassSourceStallStateChange(const Bass&, bool stalled) override {
        stalls.push_back({stalled, Clock::now()});
        threads.push_back(std::this_thread::get_id());
    }

    struct Stall {
        bool stalled;
        Clock::time_point when;
    };
    uint32_t reports = PlaybackStateChanged | SourceStallStateChange;
    std::vector<KWBassState> states;
    std::vector<Stall> stalls;
    std::vector<std::thread::id> threads;
};

// Runs the main queue until `done`, checking it every few milliseconds (also when nothing is
// queued), up to a generous limit.
template <class Pred>
bool pumpUntil(Pred done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        kw_dispatch_main_drain(5ms);
    }
    return true;
}

std::vector<bool> stallsOf(const std::vector<Reports::Stall>& stalls) {
    std::vector<bool> out;
    for (const auto& s : stalls) out.push_back(s.stalled);
    return out;
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = addOutputDevice("transport", 2, labels({L, R}));
        engine_ = KWBass::initWithDelegate(reports_);
        ASSERT_TRUE(useDevice(engine_, device_.name));
        engine_->setVolume(100);
        // The end of the device switch reports an unstall 0.1 s later: not the tests' own.
        ASSERT_TRUE(pumpUntil([&] { return !reports_->stalls.empty(); }));
        reports_->stalls.clear();
    }
    void TearDown() override {
        KWBassUtils::setAlertPresenter(nullptr);
        engine_.reset();
        kw_dispatch_main_drain(20ms);
        KWScriptedDeviceRemove(device_.id);
    }

    // Makes a long constant-level source the current and attached one, as a play request does.
    std::shared_ptr<TestSource> attachLevel(float level) {
        auto source = TestSource::open(levelsFile("transport-level", {level, level}, 30));
        engine_->setCurrentSourceInternal(source);
        engine_->setCurrentSource(source);
        return source;
    }
    // Seconds of the mixer's output heard so far.
    double heardSeconds() {
        const uint32_t mixer = engine_->outputMixerHandle();
        return BASS_ChannelBytes2Seconds(mixer, BASS_ChannelGetPosition(mixer, BASS_POS_BYTE));
    }
    // Waits until `seconds` more of the output were heard.
    bool hearMore(double seconds) {
        const double until = heardSeconds() + seconds;
        return pumpUntil([&] { return heardSeconds() >= until; });
    }
    void pauseThreeTimes(const std::function<void()>& pause);
    // The left channel of what the device wrote (the engine is released to close the file).
    std::vector<float> heardLeft() {
        engine_.reset();
        return perChannel(readOutput(device_.output.c_str()), 2)[0];
    }

    OutputDevice device_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    std::shared_ptr<KWBass> engine_;
};

TEST_F(Transport, OneStateReportPerRealChangeInOrderAndThePositionPulseOnlyWhilePlaying) {
    EXPECT_EQ(reports_->states, std::vector<KWBassState>{KWBassStatePaused}) << "start-up leaves the engine paused";
    attachLevel(0.25f);
    int pulses = 0;
    auto pulse = engine_->addObserver("currentPosition", [&](const kw::KeyValueChange& change) {
        if (!change.isPrior) ++pulses;
    });
    int timeLeft = 0;
    auto dependent = engine_->addObserver("timeLeft", [&](const kw::KeyValueChange& change) {
        if (!change.isPrior) ++timeLeft;
    });

    engine_->play();
    EXPECT_EQ(pulses, 1) << "one pulse at once";
    EXPECT_EQ(timeLeft, 1) << "the time left follows the position";
    EXPECT_TRUE(pumpUntil([&] { return pulses >= 3; })) << "and one every 0.5 s while playing";
    engine_->play();
    engine_->pause();
    const int paused = pulses;
    engine_->pause();
    kw_dispatch_main_drain(700ms);
    EXPECT_EQ(pulses, paused) << "no pulse while paused";
    engine_->resume();
    engine_->stop();
    engine_->stop();
    engine_->setBassState(5);
    EXPECT_FALSE(engine_->isPlaying());
    EXPECT_EQ(engine_->bassState(), 5);
    const int stopped = pulses;
    kw_dispatch_main_drain(700ms);
    EXPECT_EQ(pulses, stopped);

    EXPECT_EQ(reports_->states, (std::vector<KWBassState>{2, 1, 2, 1, 0, 5}));
    for (auto thread : reports_->threads) EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_FALSE(engine_->currentSource()) << "stop drops the source";
    EXPECT_FALSE(engine_->currentSourceInternal());
    EXPECT_TRUE(engine_->outputMixer()->inputSources().empty());
}

// The library's device is chosen per thread, and hosts share the main thread: another engine
// set up on another device since (or a device a released engine left behind) is what the main
// thread addresses now. This engine's play and resume still start its own device's output.
TEST_F(Transport, PlayAndResumeStartTheEnginesOwnDeviceWhateverTheMainThreadAddressedSince) {
    const OutputDevice otherDevice = addOutputDevice("transport-other", 2, labels({L, R}));
    auto other = KWBass::initWithDelegate(std::make_shared<Reports>());
    ASSERT_TRUE(useDevice(other, otherDevice.name));
    attachLevel(0.25f);
    engine_->play();
    EXPECT_TRUE(hearMore(0.3)) << "played on its own device";
    engine_->pause();
    // The other engine's device addressed again, as its own calls on this thread do.
    BASS_SetDevice(DWORD(other->currentAudioDevice()->bassDeviceIndex()));
    engine_->resume();
    EXPECT_TRUE(hearMore(0.3)) << "resumed on its own device";
    other.reset();
    kw_dispatch_main_drain(20ms);
    KWScriptedDeviceRemove(otherDevice.id);
}

TEST(TransportWithoutDevice, TheStateStillChangesAndIsReportedAndNoMixerIsMade) {
    auto reports = std::make_shared<Reports>();
    auto engine = KWBass::initWithDelegate(reports);  // no device named yet
    ASSERT_FALSE(engine->currentAudioDevice());
    const std::pair<std::function<void()>, KWBassState> steps[] = {
        {[&] { engine->play(); }, KWBassStatePlaying},
        {[&] { engine->stop(); }, KWBassStateStopped},
        {[&] { engine->resume(); }, KWBassStatePlaying},
        {[&] { engine->pause(); }, KWBassStatePaused},
    };
    for (const auto& [step, state] : steps) {
        step();
        EXPECT_EQ(engine->bassState(), state);
        EXPECT_EQ(engine->isPlaying(), state == KWBassStatePlaying);
        // Playing and stopping act on nothing: there is no device to make a mixer on.
        EXPECT_EQ(engine->outputMixerHandle(), 0u);
    }
    EXPECT_EQ(reports->states, (std::vector<KWBassState>{2, 1, 0, 1, 2}));
    for (auto thread : reports->threads) EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_FALSE(engine->outputMixer()) << "none can be made";
    EXPECT_FALSE(engine->currentAudioDevice());
}

TEST_F(Transport, AFadedPauseReportsAtOnceAndRampsTheOutputToSilenceOverAbout80ms) {
    engine_->setAudioFadeOnStateChangex(true);
    attachLevel(0.5f);
    engine_->play();
    ASSERT_TRUE(hearMore(0.3));
    engine_->pause();
    EXPECT_EQ(reports_->states.back(), KWBassStatePaused) << "reported before the fade ends";
    // The fade's end stops the mixer (and pauses the output) on the sync thread.
    ASSERT_TRUE(pumpUntil([&] { return !engine_->outputMixer()->isPlaying(); }));

    const std::vector<float> left = heardLeft();
    size_t last = 0;  // the last frame at the full level
    for (size_t i = 0; i < left.size(); ++i)
        if (left[i] == 0.5f) last = i;
    ASSERT_GT(last, 0u);
    size_t end = last;  // the first silent frame after it
    while (end < left.size() && left[end] != 0) ++end;
    const double ramp = double(end - last) / 44100;
    EXPECT_NEAR(ramp, 0.08, 0.02);
    for (size_t i = last + 1; i < end; ++i) ASSERT_LE(left[i], left[i - 1]) << "falls steadily, frame " << i;
    for (size_t i = end; i < left.size(); ++i) ASSERT_EQ(left[i], 0) << "silent after the fade, frame " << i;
}

TEST_F(Transport, PlayWhileAFadedPauseStillRunsKeepsPlaying) {
    engine_->setAudioFadeOnStateChangex(true);
    attachLevel(0.5f);
    engine_->play();
    ASSERT_TRUE(hearMore(0.3));
    engine_->pause();
    engine_->play();  // well within the pause's 80 ms fade: its end must not pause the output
    EXPECT_EQ(reports_->states, (std::vector<KWBassState>{2, 1, 2, 1}));
    ASSERT_TRUE(hearMore(0.5)) << "the output goes on";
    EXPECT_EQ(BASS_ChannelIsActive(engine_->outputMixerHandle()), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_TRUE(engine_->isPlaying());

    const std::vector<float> left = heardLeft();
    ASSERT_GT(left.size(), 22050u);
    // The last 0.2 s before the release: at the full level again.
    const std::vector<float> tail(left.end() - 8820, left.end());
    EXPECT_THAT(tail, ::testing::Each(0.5f));
}

// The lengths in frames of the stretches below `level` that end at it: from the first sound to
// the level, then each dip between frames at the level (a start after an immediate pause goes
// from the level, or from the silence the device played while paused however long the machine
// took between the two, to its fade-in; a jump from that silence to the level is a stretch of 0).
std::vector<size_t> rampsToLevel(const std::vector<float>& left, float level) {
    std::vector<size_t> ramps;
    size_t i = 0;
    while (i < left.size() && left[i] == 0) ++i;
    for (size_t start = i; i < left.size(); ++i) {
        if (left[i] == 0) start = i + 1;
        if (left[i] != level) continue;
        // Straight from silence to the level counts too: a start without its fade.
        if (i > start || ramps.empty() || left[i - 1] == 0) ramps.push_back(i - start);
        start = i + 1;
    }
    return ramps;
}

TEST_F(Transport, WithFadesOnlyASourceThatHasPlayedFadesIn) {
    engine_->setAudioFadeOnStateChangex(true);
    auto source = attachLevel(0.5f);
    engine_->play();  // at 0: no fade-in
    ASSERT_TRUE(hearMore(0.2));
    engine_->setAudioFadeOnStateChangex(false);
    engine_->pause();
    engine_->setAudioFadeOnStateChangex(true);
    engine_->setCurrentPosition(10);
    ASSERT_GT(source->currentPosition(), 0.08);
    engine_->play();  // 10 s in: faded in over 0.08 s
    ASSERT_TRUE(hearMore(0.2));

    const std::vector<size_t> ramps = rampsToLevel(heardLeft(), 0.5f);
    ASSERT_EQ(ramps.size(), 2u) << ::testing::PrintToString(ramps);
    EXPECT_LT(ramps[0], 0.01 * 44100) << "at once";
    EXPECT_NEAR(double(ramps[1]) / 44100, 0.08, 0.02);
}

// A source whose every frame says which it is: frame i holds (i + 1) / 2^21 in both channels
// (exact in float, never silent), so the recording tells what was skipped or played twice.
std::string countingFile() {
    const std::string path = (scratchDir() / "transport-counting.wav").string();
    std::vector<float> samples(size_t(30 * 44100) * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i / 2 + 1) / float(1 << 21);
    writeWav(path, 44100, 2, samples);
    return path;
}

// Frames of the counting source as heard: the runs of sound between silences (the pauses).
std::vector<std::vector<int64_t>> runsHeard(const std::vector<float>& left) {
    std::vector<std::vector<int64_t>> runs;
    bool sounding = false;
    for (float v : left) {
        if (v == 0) {
            sounding = false;
            continue;
        }
        if (!sounding) runs.emplace_back();
        sounding = true;
        runs.back().push_back(int64_t(std::lround(double(v) * (1 << 21))) - 1);
    }
    return runs;
}

// Plays the counting source, pausing three times with `pause`; each time, reads the position
// twice while paused, then resumes.
void Transport::pauseThreeTimes(const std::function<void()>& pause) {
    auto source = TestSource::open(countingFile());
    engine_->setCurrentSourceInternal(source);
    engine_->setCurrentSource(source);
    engine_->play();
    std::vector<int64_t> pausedAt;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hearMore(0.3));
        pause();
        ASSERT_FALSE(engine_->isPlaying());
        // The device plays silence meanwhile: the position stands still.
        kw_dispatch_main_drain(300ms);
        pausedAt.push_back(std::llround(engine_->currentPosition() * 44100));
        kw_dispatch_main_drain(100ms);
        EXPECT_EQ(std::llround(engine_->currentPosition() * 44100), pausedAt.back());
        engine_->resume();
    }
    ASSERT_TRUE(hearMore(0.3));

    const auto runs = runsHeard(heardLeft());
    std::vector<int64_t> frames, runEnds;
    for (const auto& run : runs) {
        frames.insert(frames.end(), run.begin(), run.end());
        runEnds.push_back(run.back() + 1);
    }
    ASSERT_GT(frames.size(), 44100u);
    EXPECT_EQ(frames.front(), 0) << "from the first frame";
    // Every frame follows the one before it: nothing skipped, nothing played twice.
    std::vector<std::pair<int64_t, int64_t>> jumps;
    for (size_t i = 1; i < frames.size(); ++i)
        if (frames[i] != frames[i - 1] + 1) jumps.push_back({frames[i - 1], frames[i]});
    EXPECT_TRUE(jumps.empty()) << "jumps (from, to): " << ::testing::PrintToString(jumps);
    // While paused, the position is the end of what was heard before the pause (a run of sound
    // ends there).
    for (int64_t at : pausedAt)
        EXPECT_THAT(runEnds, ::testing::Contains(at))
            << "position while paused " << at << ", sound ended at " << ::testing::PrintToString(runEnds);
}

TEST_F(Transport, APauseAndResumeGoOnExactlyAfterTheLastFrameHeard) {
    pauseThreeTimes([&] { engine_->pause(); });
}

TEST_F(Transport, APauseAtASpanEndAndResumeGoOnExactlyAfterTheLastFrameHeard) {
    pauseThreeTimes([&] {
        std::thread([&] { engine_->pauseFromLibraryThread(); }).join();
        ASSERT_TRUE(pumpUntil([&] { return !engine_->isPlaying(); }));
    });
}

TEST_F(Transport, AMutedEngineResumesSilentWithAndWithoutFades) {
    attachLevel(0.5f);
    engine_->setMute(true);
    engine_->play();
    ASSERT_TRUE(hearMore(0.2));
    engine_->pause();
    engine_->resume();  // from where it stands: no fade-in, the volume set
    ASSERT_TRUE(hearMore(0.2));
    EXPECT_EQ(engine_->outputMixer()->volume(), 0);
    engine_->setAudioFadeOnStateChangex(true);
    engine_->pause();
    engine_->resume();  // faded in, to the muted volume
    ASSERT_TRUE(hearMore(0.3));
    EXPECT_EQ(engine_->outputMixer()->volume(), 0);
    EXPECT_EQ(engine_->volume(), 100) << "the volume is kept";

    const std::vector<float> left = heardLeft();
    ASSERT_FALSE(left.empty());
    EXPECT_THAT(left, ::testing::Each(0.0f));
}

TEST_F(Transport, ExclusiveUseIsTakenWhilePlayingAndGivenBackOnEveryOtherState) {
    attachLevel(0.25f);
    auto device = engine_->currentAudioDevice();
    ASSERT_FALSE(device->isSystemDefault());
    engine_->setAudioDeviceAutoHogingEnabled(true);
    EXPECT_FALSE(device->isHogedByCurrentProcess()) << "paused: only stored";

    engine_->play();
    EXPECT_TRUE(device->isHogedByCurrentProcess());
    device->unhogDevice();
    engine_->play();  // the same state: the device is taken again, nothing reported
    EXPECT_TRUE(device->isHogedByCurrentProcess());
    engine_->pause();
    EXPECT_FALSE(device->isHogedByCurrentProcess());
    device->hogDevice();
    engine_->pause();  // the same state: the device is given back, nothing reported
    EXPECT_FALSE(device->isHogedByCurrentProcess());
    EXPECT_EQ(reports_->states, (std::vector<KWBassState>{2, 1, 2}));

    engine_->setAudioDeviceAutoHogingEnabled(false);
    engine_->play();
    EXPECT_FALSE(device->isHogedByCurrentProcess()) << "not without auto-hogging";
    device->hogDevice();
    engine_->play();
    EXPECT_FALSE(device->isHogedByCurrentProcess()) << "playing again gives it back";

    // A faded pause gives the device back when the fade has ended.
    engine_->setAudioDeviceAutoHogingEnabled(true);
    EXPECT_TRUE(device->isHogedByCurrentProcess());
    engine_->setAudioFadeOnStateChangex(true);
    engine_->play();
    ASSERT_TRUE(hearMore(0.2));
    engine_->pause();
    EXPECT_TRUE(pumpUntil([&] { return !device->isHogedByCurrentProcess(); }));
}

TEST_F(Transport, PlayOnADeviceAnotherProcessHoldsAlertsAndKeepsTheState) {
    std::vector<std::pair<std::string, std::string>> alerts;
    KWBassUtils::setAlertPresenter(
        [&](const std::string& title, const std::string& message) { alerts.emplace_back(title, message); });
    attachLevel(0.25f);
    HogProcess other("kwtest:" + device_.name);
    ASSERT_TRUE(other.took());

    engine_->play();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "Kwaro couldn't use current device");
    EXPECT_EQ(alerts[0].second,
              "Current device is locked by some other process. Select other source or close that application");
    EXPECT_EQ(engine_->bassState(), KWBassStatePaused);
    EXPECT_EQ(reports_->states, std::vector<KWBassState>{2}) << "no report";
    engine_->stop();
    engine_->play();
    EXPECT_EQ(engine_->bassState(), KWBassStateStopped) << "from stopped as well";
    EXPECT_EQ(alerts.size(), 2u);

    other.release();
    engine_->play();
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(reports_->states, (std::vector<KWBassState>{2, 0, 1}));
}

TEST_F(Transport, WithoutTheHostsPresenterTheBusyDeviceIsLogged) {
    kw::LogCapture log;
    HogProcess other("kwtest:" + device_.name);
    ASSERT_TRUE(other.took());
    engine_->play();
    EXPECT_TRUE(log.contains("Kwaro couldn't use current device: Current device is locked by some other process."));
    EXPECT_FALSE(engine_->isPlaying());
}

TEST_F(Transport, StallsAreReportedOnlyWhenTheyLastAndUnstallsAlways) {
    attachLevel(0.25f);
    const uint32_t mixer = engine_->outputMixerHandle();
    auto waitForStalls = [&](size_t n) { return pumpUntil([&] { return reports_->stalls.size() >= n; }); };

    // A stall that ended at once: only the unstall, 0.1 s after it.
    engine_->outputMixerDidStall(mixer);
    const auto ended = Clock::now();
    engine_->outputMixerDidUnstall(mixer);
    ASSERT_TRUE(waitForStalls(1));
    kw_dispatch_main_drain(200ms);
    EXPECT_EQ(stallsOf(reports_->stalls), std::vector<bool>{false});
    EXPECT_GE(reports_->stalls[0].when - ended, 90ms);

    // One that lasts (a source still loading): reported, then its end.
    reports_->stalls.clear();
    engine_->setLoading(true);
    engine_->outputMixerDidStall(mixer);
    engine_->outputMixerDidStall(mixer);  // a second trigger joins the first
    ASSERT_TRUE(waitForStalls(1));
    engine_->setLoading(false);
    engine_->outputMixerDidUnstall(mixer);
    engine_->outputMixerDidUnstall(mixer);
    ASSERT_TRUE(waitForStalls(2));
    kw_dispatch_main_drain(200ms);
    EXPECT_EQ(stallsOf(reports_->stalls), (std::vector<bool>{true, false}));

    // Nothing current and nothing loading: a stall trigger is ignored.
    reports_->stalls.clear();
    engine_->stop();
    engine_->setLoading(false);
    engine_->outputMixerDidStall(mixer);
    kw_dispatch_main_drain(200ms);
    EXPECT_TRUE(reports_->stalls.empty());
}

TEST_F(Transport, TriggersAndPausesFromLibraryThreadsChangeTheEngineOnTheMainQueue) {
    attachLevel(0.25f);
    engine_->setLoading(true);
    std::thread([&] { engine_->outputMixerDidStall(1); }).join();
    ASSERT_TRUE(pumpUntil([&] { return reports_->stalls.size() == 1; }));
    engine_->setLoading(false);
    std::thread([&] { engine_->outputMixerDidUnstall(1); }).join();
    ASSERT_TRUE(pumpUntil([&] { return reports_->stalls.size() == 2; }));
    EXPECT_EQ(stallsOf(reports_->stalls), (std::vector<bool>{true, false}));

    // A pause at a span's end: the output stops on that thread, the state changes on the main queue.
    engine_->play();
    ASSERT_TRUE(hearMore(0.2));
    std::thread([&] { engine_->pause(); }).join();
    const double at = heardSeconds();
    std::this_thread::sleep_for(600ms);  // the main queue does not run meanwhile
    // What the device had buffered is still heard; nothing after it.
    EXPECT_LT(heardSeconds(), at + 0.3) << "the output stopped where the library thread paused it";
    EXPECT_TRUE(engine_->isPlaying()) << "the state waits for the main queue";
    ASSERT_TRUE(pumpUntil([&] { return !engine_->isPlaying(); }));
    EXPECT_EQ(reports_->states, (std::vector<KWBassState>{2, 1, 2}));

    // The host changed the state before the main queue got to it: the host's change stands.
    engine_->play();
    std::thread([&] { engine_->pauseFromLibraryThread(); }).join();
    engine_->pause();
    engine_->play();
    kw_dispatch_main_drain(200ms);
    EXPECT_TRUE(engine_->isPlaying());
    EXPECT_TRUE(hearMore(0.2));
    EXPECT_EQ(reports_->states, (std::vector<KWBassState>{2, 1, 2, 1, 2, 1}));
    for (auto thread : reports_->threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

// A span's end paused from a library thread while the host's play is still under way, after
// the output started: the pause came last and stands, however slowly the main thread goes on.
TEST_F(Transport, APauseFromALibraryThreadDuringAPlayAfterTheOutputStartedStands) {
    attachLevel(0.25f);
    bool paused = false;
    // The position pulse of the start comes after the output was started, still inside play().
    auto pulse = engine_->addObserver("currentPosition", [&](const kw::KeyValueChange& change) {
        if (change.isPrior || paused) return;
        paused = true;
        std::thread([&] { engine_->pauseFromLibraryThread(); }).join();
    });
    engine_->play();
    ASSERT_TRUE(paused);
    ASSERT_TRUE(pumpUntil([&] { return !engine_->isPlaying(); })) << "the pause was lost";
    EXPECT_EQ(reports_->states, (std::vector<KWBassState>{2, 1, 2}));
    // And the output with it: nothing more is heard.
    kw_dispatch_main_drain(200ms);
    const double at = heardSeconds();
    kw_dispatch_main_drain(300ms);
    EXPECT_EQ(heardSeconds(), at);
    EXPECT_FALSE(engine_->isPlaying());
}

TEST_F(Transport, NetworkActivityIsCountedFromAnyThreadAndNeverBelowZero) {
    auto onThreads = [&](auto each) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) each();
            });
        for (auto& thread : threads) thread.join();
    };
    onThreads([&] { engine_->sourceStartedNetworkActivity(nullptr); });
    EXPECT_EQ(engine_->networkActivityCount(), 4000);
    onThreads([&] { engine_->sourceStoppedNetworkActivity(nullptr); });
    onThreads([&] { engine_->sourceStoppedNetworkActivity(nullptr); });
    EXPECT_EQ(engine_->networkActivityCount(), 0);
    engine_->sourceStartedNetworkActivity(nullptr);
    EXPECT_EQ(engine_->networkActivityCount(), 1);
}

}  // namespace
