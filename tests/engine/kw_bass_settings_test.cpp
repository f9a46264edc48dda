// The engine's output settings, position and sample rate: what each setter announces, mute
// through everything that sets the mixer's volume, seeking on sources of every kind of length,
// the resampling quality on the library, the mixer and the source, and the device rate that
// sources need, set and waited for.
#include "effects/KWGraphicEqualizer.h"
#include "engine/KWBass.h"
#include "engine/KWBassSourceFile.h"
#include "platform/audio/channel_chain.h"
#include "platform/foundation/log.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/playlist_test_util.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

using namespace kw::test;

namespace {

const AudioChannelLabel L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right;

// Records the keys announced ("did change") on an object.
class Spy {
public:
    Spy(kw::Observable& object, std::initializer_list<const char*> keys) {
        for (const char* key : keys)
            observations_.push_back(object.addObserver(key, [this, key](const kw::KeyValueChange& change) {
                if (!change.isPrior) heard.push_back(key);
            }));
    }
    std::vector<std::string> heard;

private:
    std::vector<kw::KeyValueObservationRef> observations_;
};

// A source on a decoding stream whose length and kind a test chooses: the library's length, or
// `length` when given; an endless stream when asked.
class ShapedSource final : public KWBassSource {
public:
    static std::shared_ptr<ShapedSource> open(const std::string& path, std::optional<double> length = {},
                                              bool endless = false) {
        const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        EXPECT_NE(stream, 0u) << path;
        std::shared_ptr<ShapedSource> source(new ShapedSource(kw::URL::fileURLWithPath(path)));
        source->setSourceHandle(stream);
        source->length_ = length;
        source->setIsEndlessStream(endless);
        return source;
    }
    double totalLength() const override { return length_ ? *length_ : KWBassSource::totalLength(); }

private:
    explicit ShapedSource(kw::URLRef url) : KWBassSource(std::move(url)) {}
    std::optional<double> length_;
};

std::string silence(const std::string& name, double seconds, unsigned rate = 44100) {
    return levelsFile(name, {0.0f, 0.0f}, seconds, rate);
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        kw::test::initLibrary(false);
        BASS_SetDevice(0);
        engine_ = KWBass::initWithDelegate(nullptr);
    }
    // A scripted stereo device offering 44100 and 48000 Hz, made current.
    std::shared_ptr<KWBassAudioDevice> useNewDevice(const std::string& stem = "settings") {
        device_ = addOutputDevice(stem, 2, labels({L, R}));
        return useDevice(engine_, device_.name);
    }
    // Makes the source the current and attached one, as a play request does.
    void attach(const std::shared_ptr<KWBassSource>& source) {
        engine_->setCurrentSourceInternal(source);
        engine_->setCurrentSource(source);
    }
    float mixerVolume() { return engine_->outputMixer()->volume(); }

    kw::LogCapture log_;
    std::shared_ptr<KWBass> engine_;
    OutputDevice device_;
};

TEST_F(Settings, EverySetterAnnouncesItsChange) {
    useNewDevice();
    struct Case {
        const char* key;
        std::function<void(KWBass&)> set;
    } cases[] = {
        {"volume", [](KWBass& e) { e.setVolume(e.volume()); }},
        {"mute", [](KWBass& e) { e.setMute(true); }},
        {"channelsPan", [](KWBass& e) { e.setChannelsPan(12.7f); }},
        {"audioChannelsMode", [](KWBass& e) { e.setAudioChannelsMode(2); }},
        {"audioSampleRate", [](KWBass& e) { e.setAudioSampleRate(44100); }},
        {"BS2BPreset", [](KWBass& e) { e.setBS2BPreset(1); }},
        {"BS2BLastPriority", [](KWBass& e) { e.setBS2BLastPriority(true); }},
        {"currentPosition", [](KWBass& e) { e.setCurrentPosition(-3); }},
        {"audioSynchronizeSampleRate", [](KWBass& e) { e.setAudioSynchronizeSampleRate(true); }},
    };
    for (const Case& c : cases) {
        Spy spy(*engine_, {c.key});
        c.set(*engine_);
        EXPECT_THAT(spy.heard, ::testing::ElementsAre(c.key)) << c.key;
    }

    Spy spy(*engine_, {"timeLeft", "audioResampleAntiAliasing"});
    engine_->setCurrentPosition(0);
    EXPECT_THAT(spy.heard, ::testing::ElementsAre("timeLeft")) << "the time left follows the position";

    spy.heard.clear();
    BASS_SetConfig(BASS_CONFIG_SRC, 2);
    engine_->setAudioResampleAntiAliasing(2);
    EXPECT_TRUE(spy.heard.empty()) << "the value it has: no change, no notice";
    engine_->setAudioResampleAntiAliasing(3);
    EXPECT_THAT(spy.heard, ::testing::ElementsAre("audioResampleAntiAliasing"));
}

TEST_F(Settings, MuteHoldsThroughVolumeChangesAndNewMixersAndUnmutingGivesTheVolumeBack) {
    useNewDevice();
    engine_->setVolume(80);
    EXPECT_EQ(mixerVolume(), 80);
    engine_->setMute(true);
    EXPECT_EQ(mixerVolume(), 0);
    EXPECT_EQ(engine_->volume(), 80) << "the volume is kept";
    engine_->setVolume(150);
    EXPECT_EQ(mixerVolume(), 0) << "a volume change while muted stays silent";
    EXPECT_EQ(engine_->outputMixer()->volumeEffect(), 0u) << "nor boosts";
    engine_->setOutputMixer(nullptr);
    EXPECT_EQ(mixerVolume(), 0) << "a new mixer starts silent while muted";
    engine_->setMute(false);
    EXPECT_EQ(mixerVolume(), 150) << "un-muting gives the volume back";
    EXPECT_NE(engine_->outputMixer()->volumeEffect(), 0u);
    engine_->setMute(false);
    EXPECT_EQ(mixerVolume(), 150);
}

float panOf(DWORD stream) {
    float pan = -2;
    BASS_ChannelGetAttribute(stream, BASS_ATTRIB_PAN, &pan);
    return pan;
}

TEST_F(Settings, VolumeAndPanReachTheMixerOfNowAndEveryNextOne) {
    useNewDevice();
    engine_->setVolume(70);
    EXPECT_EQ(engine_->outputMixerHandle(), 0u) << "the volume alone makes no mixer";
    EXPECT_EQ(mixerVolume(), 70) << "the next mixer starts at it";

    engine_->setChannelsPan(12.7f);
    EXPECT_EQ(engine_->channelsPan(), 12);
    EXPECT_FLOAT_EQ(panOf(engine_->outputMixerHandle()), 0.127f) << "the mixer of now: the value as given";
    engine_->setOutputMixer(nullptr);
    EXPECT_FLOAT_EQ(panOf(engine_->outputMixer()->mainHandle()), 0.12f) << "a new mixer: the whole value kept";
    EXPECT_EQ(mixerVolume(), 70);
}

// Sets a library option for the scope, then back.
struct ConfigFor {
    ConfigFor(DWORD option, DWORD value) : option(option), before(BASS_GetConfig(option)) {
        BASS_SetConfig(option, value);
    }
    ~ConfigFor() { BASS_SetConfig(option, before); }
    DWORD option, before;
};

// The position the mixer will play the source from, in seconds of the source's file.
double sourcePosition(const std::shared_ptr<KWBassSource>& source) {
    const QWORD bytes = BASS_Mixer_ChannelGetPosition(source->sourceHandle(), BASS_POS_BYTE);
    return bytes == QWORD(-1) ? -1 : BASS_ChannelBytes2Seconds(source->sourceHandle(), bytes);
}

TEST_F(Settings, SeeksAreClampedToTheSourceAndPositionsReadAsHeard) {
    useNewDevice();
    const std::string three = silence("three-seconds", 3.0);
    // Five minutes, kept small: mono at a low rate.
    const std::string five = levelsFile("five-minutes", {0.0f}, 300.0, 8000);
    struct Case {
        const char* what;
        std::shared_ptr<ShapedSource> source;
        double start;  // the span's start in the file
        double seekTo;
        double stored;  // what the engine keeps and answers
        double inFile;  // where the source stands in its file afterwards; -1: not moved
    } cases[] = {
        {"inside", ShapedSource::open(three), 0, 1.5, 1.5, 1.5},
        {"before the start", ShapedSource::open(three), 0, -3, 0, -1},
        {"past the end", ShapedSource::open(five), 0, 400, 299.9, 299.9},
        {"to 0 of an empty source", ShapedSource::open(three, 0.0), 0, 0, 0, 0},
        {"past the end of a source under 0.1 s", ShapedSource::open(three, 0.05), 0, 1, 0, 0},
        {"a source of unknown length", ShapedSource::open(three, -1.0), 0, 1, 1, 1},
        {"into a span", ShapedSource::open(five), 60, 15, 15, 75},
        {"an endless stream", ShapedSource::open(three, -1.0, true), 0, 2, 0, -1},
    };
    for (const Case& c : cases) {
        c.source->setStartPosition(c.start);
        attach(c.source);
        // Where it stands before: the span's start, as the request puts it there.
        BASS_Mixer_ChannelSetPosition(c.source->sourceHandle(),
                                      BASS_ChannelSeconds2Bytes(c.source->sourceHandle(), c.start), BASS_POS_BYTE);
        engine_->setCurrentPosition(0);
        engine_->setCurrentPosition(c.seekTo);
        EXPECT_NEAR(engine_->currentPosition(), c.stored, 1e-3) << c.what;
        EXPECT_NEAR(sourcePosition(c.source), c.inFile < 0 ? c.start : c.inFile, 1e-3) << c.what;
        engine_->outputMixer()->removeSource(c.source);
    }
}

// Both channels hold one value per frame, left/right = 0.1 + 0.8 * t / seconds: where in the
// file a heard frame comes from, whatever gain it was heard at (and whatever rate: a ramp stays
// a ramp through resampling).
std::string positionFile(const std::string& name, double seconds, unsigned rate = 44100) {
    const size_t frames = size_t(seconds * rate);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        samples[2 * i] = 0.25f * (0.1f + 0.8f * float(i) / float(frames));
        samples[2 * i + 1] = 0.25f;
    }
    const std::string path = (scratchDir() / (name + ".wav")).string();
    writeWav(path, rate, 2, samples);
    return path;
}

// The file times (seconds) of the frames a recording of a positionFile holds, silence left out.
std::vector<double> heardTimes(const std::vector<float>& recording, double seconds) {
    std::vector<double> times;
    for (size_t i = 0; i + 1 < recording.size(); i += 2)
        if (recording[i + 1] != 0) times.push_back((recording[i] / recording[i + 1] - 0.1) / 0.8 * seconds);
    return times;
}

// Where the heard file times, recorded at `rate`, do not go on frame by frame.
std::vector<size_t> jumpsIn(const std::vector<double>& times, double rate = 44100) {
    std::vector<size_t> jumps;
    for (size_t i = 1; i < times.size(); ++i)
        if (std::fabs(times[i] - times[i - 1] - 1.0 / rate) > 1e-4) jumps.push_back(i);
    return jumps;
}

// The sample rate in a WAV file's header.
uint32_t wavRate(const std::string& path) {
    uint32_t rate = 0;
    std::ifstream file(path, std::ios::binary);
    file.seekg(24);
    file.read(reinterpret_cast<char*>(&rate), sizeof rate);
    return rate;
}

// A file read in order (its size untold) whose reading stops past `holdAt` bytes until
// released: the decoding runs dry there, and a mixer playing it stalls.
class HeldSource final : public KWBassSource {
public:
    static std::shared_ptr<HeldSource> open(const std::string& path, long holdAt) {
        std::shared_ptr<HeldSource> source(new HeldSource(path, holdAt));
        source->setSourceHandle(BASS_StreamCreateFileUser(STREAMFILE_BUFFER, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT,
                                                          &kProcs, source.get()));
        EXPECT_NE(source->sourceHandle(), 0u) << path << ": error " << BASS_ErrorGetCode();
        return source;
    }
    // Released before the stream goes: freeing it waits for a read under way.
    ~HeldSource() override {
        release();
        setSourceHandle(0);
        fclose(file_);
    }
    void release() {
        std::lock_guard lock(mutex_);
        holdAt_ = -1;
        released_.notify_all();
    }
    // The reading has come to the hold and waits there.
    bool held() const { return held_.load(); }

private:
    HeldSource(const std::string& path, long holdAt)
        : KWBassSource(kw::URL::fileURLWithPath(path)), file_(fopen(path.c_str(), "rb")), holdAt_(holdAt) {}
    static DWORD read(void* buffer, DWORD length, void* user) {
        HeldSource& self = *static_cast<HeldSource*>(user);
        const long at = ftell(self.file_);
        std::unique_lock lock(self.mutex_);
        self.held_ = self.holdAt_ >= 0 && at >= self.holdAt_;
        self.released_.wait(lock, [&] { return self.holdAt_ < 0 || at < self.holdAt_; });
        self.held_ = false;
        if (self.holdAt_ >= 0) length = std::min<DWORD>(length, DWORD(self.holdAt_ - at));
        return DWORD(fread(buffer, 1, length, self.file_));
    }
    static constexpr BASS_FILEPROCS kProcs = {[](void*) {}, [](void*) -> QWORD { return 0; }, read, nullptr};

    FILE* file_;
    std::mutex mutex_;
    std::condition_variable released_;
    long holdAt_;  // -1: released
    std::atomic<bool> held_{false};
};

// The host's stall reports.
class StallReports final : public KWBassPlayDelegate {
public:
    uint32_t implementedReports() const override { return SourceStallStateChange; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
    void bassSourceStallStateChange(const Bass&, bool stalled) override { reports.push_back(stalled); }
    std::vector<bool> reports;
};

// Drains the main queue for `seconds`.
void drainFor(double seconds) {
    bool later = false;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, int64_t(seconds * 1e9)), dispatch_get_main_queue(),
                   [&] { later = true; });
    ASSERT_TRUE(drainUntil([&] { return later; }));
}

// The stalls and their ends of a source and of the mixer playing it. The source's are counted as
// its decoding meets them (a stall there: the decoding waits for bytes the reading has not
// brought); the mixer's as the mixing thread meets them, and again once the engine's handling of
// each has reached the main queue: the engine's stall sync was set on the mixer first, so the
// library calls it before these, and its hop to the main queue comes before theirs. Once
// `handed` has caught up with `met`, the engine has taken in every change of the mixer, and only
// its debouncing may still be under way. One at a time, living as long as any channel's sync may.
struct StallChanges {
    std::atomic<bool> sourceStalled{false}, stalled{false};
    std::atomic<int> met{0}, stalls{0};
    int handed = 0;  // on the main queue

    static StallChanges& watch(DWORD source, DWORD mixer) {
        static StallChanges changes;
        changes.sourceStalled = changes.stalled = false;
        changes.met = changes.stalls = changes.handed = 0;
        BASS_ChannelSetSync(
            source, BASS_SYNC_STALL | BASS_SYNC_MIXTIME, 0,
            [](HSYNC, DWORD, DWORD data, void*) { changes.sourceStalled = data == 0; }, nullptr);
        BASS_ChannelSetSync(
            mixer, BASS_SYNC_STALL | BASS_SYNC_MIXTIME, 0,
            [](HSYNC, DWORD, DWORD data, void*) {
                changes.stalled = data == 0;
                changes.stalls += data == 0;
                ++changes.met;
            },
            nullptr);
        BASS_ChannelSetSync(
            mixer, BASS_SYNC_STALL, 0,
            [](HSYNC, DWORD, DWORD, void*) { dispatch_async(dispatch_get_main_queue(), [] { ++changes.handed; }); },
            nullptr);
        return changes;
    }
    // The engine has taken in all the mixer met.
    bool taken() const { return handed == met.load(); }
};

TEST_F(Settings, ASeekWhileTheMixerIsStalledIsIgnored) {
    useNewDevice();
    auto host = std::make_shared<StallReports>();
    engine_->setDelegate(host);
    engine_->setVolume(100);
    const ConfigFor shortReadAhead(BASS_CONFIG_NET_BUFFER, 500);  // soon run dry
    // Four seconds of stereo float; the reading stops a little past one.
    const double seconds = 4.0;
    auto source = HeldSource::open(positionFile("held", seconds), 44 + 400000);
    attach(source);
    const DWORD mixer = engine_->outputMixerHandle();
    const StallChanges& changes = StallChanges::watch(source->sourceHandle(), mixer);
    engine_->play();
    // The stall at the hold: the reading waits there, the decoding waits for it, and the mixer
    // has stalled. Should a busy machine see stalls before it (the reading or the decoding
    // behind), each is told to the engine; the reports are read once the engine has taken in
    // the last change and reported the stall. The start may be told first as the end of a stall
    // (the mixer starts without a source).
    ASSERT_TRUE(drainUntil([&] {
        return source->held() && changes.sourceStalled && BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STALLED &&
               changes.stalled && changes.taken() && !host->reports.empty() && host->reports.back();
    })) << "held "
        << source->held() << ", the source stalled " << changes.sourceStalled << ", the mixer "
        << BASS_ChannelIsActive(mixer) << ", stalls met " << changes.stalls << " in " << changes.met << " changes, "
        << changes.handed << " taken in, reports " << ::testing::PrintToString(host->reports);
    const std::vector<bool> reportsAtTheStall = host->reports;
    // Debounced: one report for the one stall of a quiet machine, never more than were met.
    const long stallsReported = std::count(reportsAtTheStall.begin(), reportsAtTheStall.end(), true);
    EXPECT_GE(stallsReported, 1);
    EXPECT_LE(stallsReported, changes.stalls.load());
    ASSERT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STALLED));
    const double stalledAt = sourcePosition(source);

    engine_->setCurrentPosition(2.5);
    EXPECT_NEAR(sourcePosition(source), stalledAt, 1e-3) << "the source was not moved";
    EXPECT_NEAR(engine_->currentPosition(), stalledAt, 1e-3) << "the next read is what is heard again";
    drainFor(0.3);  // past the debouncing of an end of the stall
    // No end of the stall is reported (a busy machine may see the stall told once more).
    ASSERT_GE(host->reports.size(), reportsAtTheStall.size());
    EXPECT_TRUE(std::equal(reportsAtTheStall.begin(), reportsAtTheStall.end(), host->reports.begin()));
    EXPECT_EQ(std::count(host->reports.begin() + long(reportsAtTheStall.size()), host->reports.end(), false), 0)
        << "still stalled: no end of the stall reported";
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STALLED));

    source->release();
    ASSERT_TRUE(waitFor([&] { return !engine_->outputMixer()->isPlaying(); })) << "played to the end";
    engine_->shutOffDevice();  // the recording is complete
    const std::vector<double> times = heardTimes(readOutput(device_.output.c_str()), seconds);
    ASSERT_FALSE(times.empty());
    EXPECT_TRUE(jumpsIn(times).empty()) << "it played on from where it stalled, nothing skipped";
    EXPECT_NEAR(times.front(), 0, 1e-3);
    EXPECT_NEAR(times.back(), seconds, 1e-3);
}

TEST_F(Settings, ASeekWithNoSourcePlaysTheMixerAgainAndReportsTheEndOfAStall) {
    useNewDevice();
    auto host = std::make_shared<StallReports>();
    engine_->setDelegate(host);
    drainFor(0.3);  // the device switch's own end of a stall
    host->reports.clear();
    const DWORD before = engine_->outputMixerHandle();
    if (before) BASS_ChannelStop(before);

    // On the engine's clock: the fast clock keeps its timers on the time rendered.
    const dispatch_time_t seek = dispatch_time(DISPATCH_TIME_NOW, 0);
    engine_->setCurrentPosition(42);
    EXPECT_EQ(engine_->timeLeft(), 0) << "no source: the position kept is its start";
    const DWORD mixer = engine_->outputMixerHandle();
    ASSERT_NE(mixer, 0u) << "a mixer made for the seek";
    EXPECT_NE(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STOPPED)) << "and played again";
    ASSERT_TRUE(drainUntil([&] { return !host->reports.empty(); }));
    EXPECT_GE(dispatch_time(DISPATCH_TIME_NOW, 0) - seek, uint64_t(100 * NSEC_PER_MSEC));
    EXPECT_EQ(host->reports, std::vector<bool>{false});
    engine_->setCurrentPosition(-3);
    EXPECT_EQ(engine_->timeLeft(), 0);
}

// Pauses the device's output from the mixing thread as the mix reaches `seconds` of the source,
// however fast the output runs, so that a test acts at a known point; YES once held.
const std::atomic<bool>& holdOutputAt(const std::shared_ptr<KWBassSource>& source, double seconds, DWORD device) {
    // One at a time, living as long as any source's sync may.
    static struct {
        std::atomic<DWORD> device;
        std::atomic<bool> held;
    } hold;
    hold.device = device;
    hold.held = false;
    BASS_ChannelSetSync(
        source->sourceHandle(), BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME,
        BASS_ChannelSeconds2Bytes(source->sourceHandle(), seconds),
        [](HSYNC, DWORD, DWORD, void*) {
            BASS_SetDevice(hold.device);
            hold.held = BASS_Pause();
        },
        nullptr);
    return hold.held;
}

TEST_F(Settings, AMutedEngineStartsAndResumesSilentWithAndWithoutFades) {
    useNewDevice();
    engine_->setVolume(100);
    engine_->setMute(true);
    const std::string file = levelsFile("muted", {0.5f, 0.5f}, 2.0);
    for (bool fade : {false, true}) {
        engine_->setAudioFadeOnStateChangex(fade);
        auto source = TestSource::open(file);
        attach(source);
        const std::atomic<bool>& held =
            holdOutputAt(source, 1.0, DWORD(engine_->currentAudioDevice()->bassDeviceIndex()));
        engine_->play();
        ASSERT_TRUE(drainUntil([&] { return held.load(); }));
        engine_->pause();
        engine_->play();  // with fades on, a resume fades in
        ASSERT_TRUE(drainUntil([&] { return !engine_->outputMixer()->isPlaying(); })) << "played to the end";
        engine_->pause();
    }
    engine_->shutOffDevice();  // the recording is complete
    const std::vector<float> heard = readOutput(device_.output.c_str());
    EXPECT_GT(heard.size(), size_t(2 * 44100 * 2)) << "both played";
    EXPECT_EQ(rms(heard), 0) << "nothing heard";
}

TEST_F(Settings, ASeekWhilePausedIsSilentUntilTheResumeThenPlaysFromTheNewPosition) {
    useNewDevice();
    engine_->setVolume(100);
    const double seconds = 4.0;
    auto source = TestSource::open(positionFile("position", seconds));
    attach(source);
    const std::atomic<bool>& held = holdOutputAt(source, 1.0, DWORD(engine_->currentAudioDevice()->bassDeviceIndex()));
    engine_->play();
    ASSERT_TRUE(drainUntil([&] { return held.load(); }));
    engine_->pause();

    engine_->setCurrentPosition(3.0);
    drainFor(0.2);  // long enough for the output to have played on, had it not been paused
    EXPECT_NEAR(engine_->currentPosition(), 3.0, 1e-3) << "nothing was heard while paused";

    engine_->play();
    ASSERT_TRUE(drainUntil([&] { return !engine_->outputMixer()->isPlaying(); })) << "played to the end";
    engine_->shutOffDevice();  // the recording is complete
    const std::vector<double> times = heardTimes(readOutput(device_.output.c_str()), seconds);
    ASSERT_FALSE(times.empty());
    // One jump: from where the pause came to the new position.
    const std::vector<size_t> jumps = jumpsIn(times);
    ASSERT_EQ(jumps.size(), 1u);
    const size_t jump = jumps[0];
    EXPECT_LT(times[jump - 1], 1.0) << "nothing heard past the pause";
    EXPECT_NEAR(times[jump], 3.0, 0.02) << "the resume starts at the new position";
    EXPECT_NEAR(times.back(), seconds, 0.01);
}

TEST_F(Settings, TimeLeftLengthsAndTheRestartOfALongPlayedSource) {
    useNewDevice();
    EXPECT_EQ(engine_->totalLength(), 0) << "no source";
    EXPECT_EQ(engine_->currentPosition(), 0);
    EXPECT_FALSE(engine_->currentSourceDescription());

    auto file = ShapedSource::open(silence("forty-seconds", 40.0));
    attach(file);
    engine_->setCurrentPosition(20);
    EXPECT_NEAR(engine_->timeLeft(), -20, 1e-3);
    EXPECT_NEAR(engine_->totalLength(), 40, 1e-3);
    EXPECT_NEAR(engine_->currentSourceTotalLength(), 40, 1e-3);
    EXPECT_NEAR(engine_->currentSourcePercentPlayed(), 0.5, 1e-3);
    EXPECT_EQ(engine_->currentSourceDescription(), file->description());

    engine_->setCurrentPosition(3);
    EXPECT_FALSE(engine_->resetPositionIfEndless()) << "3 s in";
    EXPECT_NEAR(engine_->currentPosition(), 3, 1e-3);
    engine_->setCurrentPosition(30);
    EXPECT_TRUE(engine_->resetPositionIfEndless()) << "30 s in";
    EXPECT_NEAR(engine_->currentPosition(), 0, 1e-3);
    engine_->outputMixer()->removeSource(file);

    // An endless stream 20 s in (it cannot be sought: it has played that far).
    auto stream = ShapedSource::open(silence("endless", 25.0), -1.0, true);
    attach(stream);
    BASS_Mixer_ChannelSetPosition(stream->sourceHandle(), BASS_ChannelSeconds2Bytes(stream->sourceHandle(), 20),
                                  BASS_POS_BYTE);
    EXPECT_NEAR(engine_->timeLeft(), 20, 1e-3) << "for an endless stream, the time played";
    EXPECT_FALSE(engine_->resetPositionIfEndless());
    EXPECT_NEAR(sourcePosition(stream), 20, 1e-3);
}

TEST_F(Settings, TheResamplingQualityGoesToTheLibraryTheMixerAndTheSource) {
    useNewDevice();
    auto source = ShapedSource::open(silence("quality", 1.0));
    attach(source);
    BASS_SetConfig(BASS_CONFIG_SRC, 2);
    engine_->setAudioResampleAntiAliasing(0);
    EXPECT_EQ(engine_->audioResampleAntiAliasing(), 1) << "never linear interpolation";
    engine_->setAudioResampleAntiAliasing(4);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_SRC), 4u);
    for (DWORD channel : {engine_->outputMixerHandle(), source->sourceHandle()}) {
        float quality = 0;
        BASS_ChannelGetAttribute(channel, BASS_ATTRIB_SRC, &quality);
        EXPECT_EQ(quality, 4) << channel;
    }
    engine_->setAudioResampleAntiAliasing(99);
    EXPECT_TRUE(log_.contains("Error setting engine SRC quality!"));
    EXPECT_EQ(engine_->audioResampleAntiAliasing(), 4) << "a refused value changes nothing";
}

// ---- sample rate ---------------------------------------------------------------------------

TEST_F(Settings, TheRateInForceFallsBackFromTheRateSetToTheDevicesToTheSourcesToCD) {
    auto device = useNewDevice();
    auto hiRes = ShapedSource::open(levelsFile("rate-96k", {0.0f, 0.0f}, 0.2, 96000));
    KWScriptedDeviceChange(device_.id, [](ScriptedDevice& d) { d.rate = 48000; });
    EXPECT_EQ(engine_->currentSampleRate(), 48000) << "the device's";
    KWScriptedDeviceChange(device_.id, [](ScriptedDevice& d) { d.rates = {}, d.rate = 0; });
    ASSERT_EQ(device->sampleRate(), 0);
    engine_->setCurrentSource(hiRes);
    EXPECT_EQ(engine_->currentSampleRate(), 44100) << "the source's only while following";
    engine_->setAudioSynchronizeSampleRate(true);
    EXPECT_EQ(engine_->currentSampleRate(), 96000) << "the source's";
    engine_->setCurrentSource(nullptr);
    EXPECT_EQ(engine_->currentSampleRate(), 44100) << "no rate set, none told, no source";
    engine_->setAudioSampleRate(48000);
    EXPECT_EQ(engine_->currentSampleRate(), 48000) << "the rate set, though the device refused it";
}

TEST_F(Settings, TheDeviceRateASourceNeedsIsTheNearestTheDeviceOffers) {
    auto device = useNewDevice();  // offering 44100 and 48000 Hz, at 44100
    auto hiRes = ShapedSource::open(levelsFile("needs-96k", {0.0f, 0.0f}, 0.2, 96000));
    auto cd = ShapedSource::open(silence("needs-44k", 0.2));
    auto needs = [&](const std::shared_ptr<KWBassSource>& s) { return engine_->needsSampleRateChangeForNextSource(s); };
    engine_->setAudioSampleRate(44100);
    EXPECT_EQ(needs(hiRes), 0) << "not following";
    engine_->setAudioSynchronizeSampleRate(true);
    EXPECT_EQ(device->sampleRate(), 44100) << "without a source nothing changes";
    EXPECT_EQ(needs(hiRes), 48000);
    EXPECT_EQ(needs(cd), 0) << "the rate set already";
    EXPECT_EQ(needs(nullptr), 0);

    ScriptedDevice airPlay;
    airPlay.name = "AirPlay";
    static int made = 0;
    airPlay.uid = "kwtest:airplay-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    ASSERT_NE(KWScriptedDeviceAdd(airPlay), kAudioObjectUnknown);
    ASSERT_TRUE(useDevice(engine_, "AirPlay")->isAirplay());
    EXPECT_EQ(needs(hiRes), 0) << "a device that takes the source's rate itself";
}

TEST_F(Settings, ARateChangeRunsItsHandlerOnceTheDeviceIsThereOrAfterTheTimeout) {
    auto device = useNewDevice();
    auto mixer = engine_->outputMixer();
    int ran = 0;
    engine_->setBestSampleRate(44100, [&] { ++ran; });
    EXPECT_EQ(ran, 1) << "the device is there: at once";
    EXPECT_EQ(engine_->outputMixerHandle(), 0u) << "the mixer was dropped";
    EXPECT_EQ(engine_->audioSampleRate(), 44100);

    engine_->setBestSampleRate(48000, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(device->sampleRate(), 48000) << "set at once; the handler waits for the device manager";
    ASSERT_TRUE(drainUntil([&] { return ran == 2; }));
    EXPECT_EQ(engine_->audioSampleRate(), 48000);
    EXPECT_FALSE(engine_->deviceManager()->completionBlock()) << "the wait is over";
    BASS_INFO info{};
    BASS_GetInfo(&info);
    EXPECT_EQ(info.freq, 48000u) << "the output runs at the new rate";
    float rate = 0;
    BASS_ChannelGetAttribute(engine_->outputMixer()->mainHandle(), BASS_ATTRIB_FREQ, &rate);
    EXPECT_EQ(rate, 48000) << "a new mixer at the rate";

    // A rate the device does not take: the handler runs all the same, later.
    engine_->setBestSampleRate(96000, [&] { ++ran; });
    ASSERT_TRUE(drainUntil([&] { return ran == 3; }));
    EXPECT_EQ(device->sampleRate(), 48000);
}

// The host's reports of the state (with the position then) and of the device manager's passes.
class StateReports final : public KWBassPlayDelegate {
public:
    uint32_t implementedReports() const override { return PlaybackStateChanged | ReportsDeviceLayoutChange; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
    void bassPlaybackStateChanged(const Bass& bass) override {
        states.push_back({bass->bassState(), bass->currentPosition(), passes});
    }
    void bassReportsDeviceLayoutChange(const Bass&) override { ++passes; }
    struct State {
        KWBassState state;
        double position;
        int passesBefore;
    };
    std::vector<State> states;
    int passes = 0;
};

// The priorities of the stream's chain, in running order.
std::vector<int> chainOf(DWORD stream) {
    KWAUDIO_CHAINITEM items[16];
    const DWORD count = KWAudio_ChannelGetChain(stream, items, 16);
    std::vector<int> priorities;
    for (DWORD i = 0; i < count && i < 16; ++i) priorities.push_back(items[i].priority);
    return priorities;
}

TEST_F(Settings, FollowingTheSourcesRateSetsTheDeviceAndPlaysOnWhereItWasOnANewMixer) {
    auto host = std::make_shared<StateReports>();
    engine_->setDelegate(host);
    auto device = useNewDevice();  // offering 44100 and 48000 Hz, at 44100
    engine_->setVolume(100);
    engine_->enableEQWithPreamp(0, std::vector<double>(10, 3.0));
    const double seconds = 10.0;
    auto source = TestSource::open(positionFile("follow-96k", seconds, 96000));
    attach(source);
    // Switched on while it plays, once a second of it is mixed; the engine's own pause and play
    // take over from the held output.
    const std::atomic<bool>& held = holdOutputAt(source, 1.0, DWORD(device->bassDeviceIndex()));
    engine_->play();
    ASSERT_TRUE(drainUntil([&] { return held.load(); }));
    ASSERT_TRUE(engine_->isPlaying());
    const DWORD oldMixer = engine_->outputMixerHandle();
    Spy spy(*engine_, {"audioSampleRate"});
    const size_t reportsBefore = host->states.size();
    const int passesBefore = host->passes;
    const auto switched = std::chrono::steady_clock::now();
    engine_->setAudioSynchronizeSampleRate(true);

    // Paused at once; playing again on a new mixer once the device runs at the rate.
    ASSERT_TRUE(drainUntil([&] { return host->states.size() == reportsBefore + 2; }));
    const auto waited = std::chrono::steady_clock::now() - switched;
    const StateReports::State paused = host->states[reportsBefore], resumed = host->states[reportsBefore + 1];
    EXPECT_EQ(paused.state, KWBassStatePaused);
    EXPECT_EQ(resumed.state, KWBassStatePlaying);
    EXPECT_GT(resumed.passesBefore, passesBefore) << "the device manager saw the new rate";
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the track starts within a bounded time";
    EXPECT_GT(paused.position, 0.4);

    EXPECT_EQ(device->sampleRate(), 48000);
    EXPECT_EQ(engine_->audioSampleRate(), 48000);
    EXPECT_THAT(spy.heard, ::testing::ElementsAre("audioSampleRate"));
    const DWORD mixer = engine_->outputMixerHandle();
    ASSERT_NE(mixer, 0u);
    EXPECT_NE(mixer, oldMixer);
    float rate = 0;
    BASS_ChannelGetAttribute(mixer, BASS_ATTRIB_FREQ, &rate);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(engine_->graphicEqualizer()->bassChannel(), mixer) << "the equaliser rebuilt on it";
    EXPECT_EQ(chainOf(mixer), (std::vector<int>{-1, -2})) << "once";

    // Heard: the device's recording starts anew at the new rate, where the track was.
    ASSERT_TRUE(drainUntil([&] { return !engine_->outputMixer()->isPlaying(); })) << "played to the end";
    engine_->shutOffDevice();  // the recording is complete
    EXPECT_EQ(wavRate(device_.output), 48000u);
    const std::vector<double> times = heardTimes(readOutput(device_.output.c_str()), seconds);
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(times.front(), paused.position, 0.02) << "where it was";
    EXPECT_NEAR(times.back(), seconds, 0.01);
    // On from there without a skip (up to the last few frames, where the resampling filter
    // rings as the ramp stops).
    std::vector<double> played = times;
    played.resize(played.size() - 480);
    EXPECT_TRUE(jumpsIn(played, 48000).empty());
}

TEST_F(Settings, ARequestedTrackAtAnotherRateStartsOnceTheDeviceHasItUnlessANewerRequestCameFirst) {
    auto host = std::make_shared<PlaylistHost>();
    engine_->setDelegate(host);
    auto device = useNewDevice();  // offering 44100 and 48000 Hz, at 44100
    engine_->setVolume(100);
    engine_->setAudioSynchronizeSampleRate(true);
    engine_->setAudioSampleRate(44100);
    engine_->play();
    const Track hiRes = track(positionFile("request-96k", 2.0, 96000), "hiRes");
    engine_->playURL(hiRes.url, hiRes.userInfo);
    // Applied (and so played) once the device runs at the rate, within a bounded time.
    ASSERT_TRUE(drainUntil([&] { return host->count("validated", "hiRes") == 1; }));
    EXPECT_TRUE(engine_->isPlaying());
    EXPECT_EQ(device->sampleRate(), 48000);
    float rate = 0;
    BASS_ChannelGetAttribute(engine_->outputMixerHandle(), BASS_ATTRIB_FREQ, &rate);
    EXPECT_EQ(rate, 48000);

    // Back at 44100, a track that needs 48000 waits for the device; meanwhile a track at 48000
    // is asked for, which needs no change any more and plays at once. The first never does.
    engine_->setAudioSampleRate(44100);
    const Track waiting = track(positionFile("waiting-96k", 2.0, 96000), "waiting");
    const Track newer = track(positionFile("newer-48k", 2.0, 48000), "newer");
    engine_->playURL(waiting.url, waiting.userInfo);
    ASSERT_TRUE(drainUntil([&] { return engine_->audioSampleRate() == 48000; })) << "the change under way";
    engine_->playURL(newer.url, newer.userInfo);
    ASSERT_TRUE(drainUntil([&] { return host->count("validated", "newer") == 1; }));
    drainFor(2.5);  // past the wait of the dropped change
    EXPECT_THAT(host->lines({"validated"}), ::testing::ElementsAre("validated:hiRes", "validated:newer"));
}

TEST_F(Settings, ANewerRateChangeOrANewerSourceDropsTheHandlerStillWaiting) {
    useNewDevice();
    std::vector<std::string> ran;
    engine_->setBestSampleRate(48000, [&] { ran.push_back("older"); });
    engine_->setBestSampleRate(44100, [&] { ran.push_back("newer"); });
    ASSERT_TRUE(drainUntil([&] { return !ran.empty(); }));

    engine_->setBestSampleRate(48000, [&] { ran.push_back("dropped"); });
    engine_->cancelPendingSampleRateChange();  // as applying a newer source does
    EXPECT_FALSE(engine_->deviceManager()->completionBlock());
    // Past every timeout that a dropped handler could have had.
    bool later = false;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, int64_t(2.5e9)), dispatch_get_main_queue(), [&] { later = true; });
    ASSERT_TRUE(drainUntil([&] { return later; }));
    EXPECT_THAT(ran, ::testing::ElementsAre("newer"));
}

}  // namespace
