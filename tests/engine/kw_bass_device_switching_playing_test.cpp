// A switch of the output device while the engine plays, heard on scripted devices that write
// what they play, in real time: the host hears the pause and the play, and the new device goes
// on with the track where the old one left it, as an independent decode of the track has it.
#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSourceFile.h"
#include "platform/audio/audiolib.h"
#include "tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

using kw::test::initialisedDevices;

constexpr size_t kChannels = 2;
constexpr double kRate = 44100;

class Reports final : public KWBassPlayDelegate {
public:
    uint32_t implementedReports() const override { return PlaybackStateChanged; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
    void bassPlaybackStateChanged(const Bass& bass) override { states.push_back(bass->bassState()); }
    std::vector<KWBassState> states;
};

// Pumps the main queue until `done`, looking at it at least every 10 ms, for up to 20 s: what
// is waited for here comes with the clock, not with a main-queue block.
template <class Pred>
bool pumpUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        kw_dispatch_main_drain(10ms);
    }
    return true;
}

// The first frame of interleaved stereo output in which something sounds; none when all is silent.
std::optional<size_t> firstSoundingFrame(const std::vector<float>& output) {
    for (size_t i = 0; i < output.size(); ++i)
        if (output[i] != 0) return i / kChannels;
    return std::nullopt;
}

constexpr double kNone = std::numeric_limits<double>::infinity();

// The largest difference between `frames` frames of `heard` from frame `at` and of `track` from
// frame `from`; infinite where either runs out. Gives up (with what it found) at `enough`.
double difference(const std::vector<float>& heard, size_t at, const std::vector<float>& track, size_t from,
                  size_t frames, double enough = kNone) {
    if ((at + frames) * kChannels > heard.size() || (from + frames) * kChannels > track.size()) return kNone;
    double worst = 0;
    for (size_t i = 0; i < frames * kChannels && worst < enough; ++i)
        worst = std::max(worst, double(std::fabs(heard[at * kChannels + i] - track[from * kChannels + i])));
    return worst;
}

// Where in the track the frames of `heard` from frame `at` on were taken: the frame of the track
// that matches best, searched within a second of `near` (seconds); with how well it matches.
std::pair<size_t, double> placeInTrack(const std::vector<float>& heard, size_t at, const std::vector<float>& track,
                                       double near) {
    constexpr size_t kWindow = 512;
    const size_t first = size_t(std::max(0.0, near - 1) * kRate);
    const size_t last = std::min(size_t((near + 1) * kRate), track.size() / kChannels);
    std::pair<size_t, double> best{0, kNone};
    for (size_t from = first; from < last; ++from) {
        const double d = difference(heard, at, track, from, kWindow, best.second);
        if (d < best.second) best = {from, d};
    }
    return best;
}

TEST(KWBassDeviceSwitchingHeard, TheNewDeviceGoesOnWithTheTrackWhereTheSwitchFoundIt) {
    const std::string path = kw::test::fixture("switching/noise-44k-2ch.flac");
    const std::vector<float> track = kw::test::ffmpegDecode(path);
    ASSERT_EQ(track.size(), size_t(10 * kRate) * kChannels);
    const auto stereo = kw::test::labels({kAudioChannelLabel_Left, kAudioChannelLabel_Right});

    struct Case {
        const char* what;
        bool fades;
        bool playing;                       // when the switch begins
        bool hostPlaysMeanwhile;            // the host plays before the switch has ended
        bool passingBy;                     // another device is asked for first, in the same turn
        std::vector<KWBassState> reported;  // from the switch on
    } cases[] = {
        {"playing", false, true, false, false, {KWBassStatePaused, KWBassStatePlaying}},
        {"playing, with fades on changes of state", true, true, false, false, {KWBassStatePaused, KWBassStatePlaying}},
        {"paused, and the host plays during the switch", false, false, true, false, {KWBassStatePlaying}},
        {"playing, two switches at once", false, true, false, true, {KWBassStatePaused, KWBassStatePlaying}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const kw::test::OutputDevice first = kw::test::addOutputDevice("heard-first", 2, stereo);
        const kw::test::OutputDevice second = kw::test::addOutputDevice("heard-second", 2, stereo);
        const kw::test::OutputDevice between = kw::test::addOutputDevice("heard-between", 2, stereo);
        auto reports = std::make_shared<Reports>();
        auto engine = KWBass::initWithDelegate(reports);
        engine->setVolume(100);
        engine->setAudioFadeOnStateChangex(test.fades);
        ASSERT_TRUE(kw::test::useDevice(engine, first.name));
        auto source = KWBassSourceFile::initWithURL(kw::URL::fileURLWithPath(path), false);
        ASSERT_TRUE(source);
        engine->setCurrentSourceInternal(source);
        engine->setCurrentSource(source);
        if (test.playing) {
            engine->play();
            ASSERT_TRUE(engine->isPlaying());
            ASSERT_TRUE(pumpUntil([&] { return engine->currentPosition() >= 0.5; }));
        } else {
            engine->setCurrentPosition(2);
        }

        reports->states.clear();
        // The position the engine reads as the switch begins (nothing runs in between).
        const double position = engine->currentPosition();
        if (test.passingBy) engine->deviceManager()->setAudioDeviceOutputName(between.name);
        engine->deviceManager()->setAudioDeviceOutputName(second.name);
        ASSERT_NE(engine->currentAudioDevice()->deviceName(), second.name);  // not yet
        if (test.hostPlaysMeanwhile) engine->play();
        ASSERT_TRUE(pumpUntil([&] { return engine->currentAudioDevice()->deviceName() == second.name; }));
        EXPECT_EQ(reports->states, test.reported);
        EXPECT_TRUE(engine->isPlaying());
        EXPECT_EQ(initialisedDevices(), std::vector<std::string>{second.name});
        // A second of the track on the new device.
        ASSERT_TRUE(pumpUntil([&] { return engine->currentPosition() >= position + 1.2; }))
            << "at " << engine->currentPosition() << " s; mixer " << engine->outputMixerHandle() << " in state "
            << BASS_ChannelIsActive(engine->outputMixerHandle()) << ", source in state "
            << BASS_ChannelIsActive(source->sourceHandle()) << " in mixer "
            << BASS_Mixer_ChannelGetMixer(source->sourceHandle()) << "; main thread on device " << BASS_GetDevice();
        engine.reset();  // the outputs close: their files are complete

        // The device asked for on the way was never heard.
        EXPECT_FALSE(firstSoundingFrame(kw::test::readOutput(between.output.c_str())));
        if (test.playing) {
            // The old device played the track from its start (the comparison finds it there).
            const std::vector<float> before = kw::test::readOutput(first.output.c_str());
            const auto started = firstSoundingFrame(before);
            ASSERT_TRUE(started);
            EXPECT_LT(difference(before, *started, track, 0, size_t(0.4 * kRate)), 1e-4);
        }
        // The new device goes on from where the switch found the track, without a gap or a jump;
        // compared past a fade-in.
        const std::vector<float> after = kw::test::readOutput(second.output.c_str());
        const auto resumed = firstSoundingFrame(after);
        ASSERT_TRUE(resumed);
        const size_t faded = size_t(0.1 * kRate);
        const auto [place, match] = placeInTrack(after, *resumed + faded, track, position + 0.1);
        EXPECT_LT(match, 1e-4) << "the new device plays something else than the track";
        EXPECT_NEAR(double(place - faded) / kRate, position, 0.1);
        EXPECT_LT(difference(after, *resumed + faded, track, place, size_t(kRate)), 1e-4);
    }
}

// An engine on a new file-writing device, playing the noise track; the device it will switch to.
struct PlayingEngine {
    PlayingEngine() {
        const auto stereo = kw::test::labels({kAudioChannelLabel_Left, kAudioChannelLabel_Right});
        first = kw::test::addOutputDevice("road-first", 2, stereo);
        second = kw::test::addOutputDevice("road-second", 2, stereo);
        engine->setVolume(100);
        EXPECT_TRUE(kw::test::useDevice(engine, first.name));
        engine->playURL(url, std::make_shared<kw::Object>());
        // Played once the track is applied (the engine stays paused until then).
        EXPECT_TRUE(pumpUntil([&] { return engine->currentSourceInternal() != nullptr; }));
        engine->play();
        EXPECT_TRUE(pumpUntil([&] { return engine->currentPosition() > 0; }));
    }
    // What the new device played, once the engine is released.
    std::vector<float> heardOnTheNewDevice() {
        engine.reset();
        return kw::test::readOutput(second.output.c_str());
    }

    const std::string path = kw::test::fixture("switching/noise-44k-2ch.flac");
    const kw::URLRef url = kw::URL::fileURLWithPath(path);
    const std::vector<float> track = kw::test::ffmpegDecode(path);
    kw::test::OutputDevice first, second;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<KWBass> engine = KWBass::initWithDelegate(reports);
};

// The track heard on the new device starts at the track's start.
void expectHeardFromItsStart(const std::vector<float>& heard, const std::vector<float>& track) {
    const auto started = firstSoundingFrame(heard);
    ASSERT_TRUE(started);
    EXPECT_LT(difference(heard, *started, track, 0, size_t(0.5 * kRate)), 1e-4)
        << "the new device does not play the new track from its start";
}

TEST(KWBassDeviceSwitchingHeard, ATrackAppliedDuringTheSwitchIsMadeAnewAndHeardOnTheNewDevice) {
    // While playing: a source made on the old device (whose decoder the switch frees with it)
    // becomes the current one as the switch begins, as a request's result does.
    PlayingEngine f;
    ASSERT_TRUE(pumpUntil([&] { return f.engine->currentPosition() >= 2; }));
    auto applied = KWBassSourceFile::initWithURL(f.url, false);
    ASSERT_TRUE(applied);
    f.engine->deviceManager()->setAudioDeviceOutputName(f.second.name);
    f.engine->setCurrentSourceInternal(applied);
    f.engine->setCurrentSource(applied);
    ASSERT_TRUE(pumpUntil([&] { return f.engine->currentAudioDevice()->deviceName() == f.second.name; }));
    ASSERT_TRUE(pumpUntil([&] { return f.engine->currentPosition() >= 1; }))
        << "at " << f.engine->currentPosition() << " s";
    EXPECT_TRUE(f.engine->isPlaying());
    EXPECT_EQ(f.engine->currentSourceInternal(), applied);
    EXPECT_EQ(initialisedDevices(), std::vector<std::string>{f.second.name});
    expectHeardFromItsStart(f.heardOnTheNewDevice(), f.track);
}

TEST(KWBassDeviceSwitchingHeard, TheQueuedTrackFollowsWithoutAGapOnTheNewDevice) {
    PlayingEngine f;
    f.engine->setNextURL(f.url, std::make_shared<kw::Object>());
    f.engine->loadNext();
    ASSERT_TRUE(pumpUntil([&] { return f.engine->nextSource() != nullptr; }));
    f.engine->setCurrentPosition(8);
    const auto first = f.engine->currentSource();

    const double position = f.engine->currentPosition();
    f.engine->deviceManager()->setAudioDeviceOutputName(f.second.name);
    ASSERT_TRUE(pumpUntil([&] { return f.engine->currentAudioDevice()->deviceName() == f.second.name; }));
    // The first track plays out on the new device, and the queued one takes over.
    ASSERT_TRUE(pumpUntil([&] { return f.engine->currentSource() && f.engine->currentSource() != first; }));
    ASSERT_TRUE(pumpUntil([&] { return f.engine->currentPosition() >= 1; }))
        << "at " << f.engine->currentPosition() << " s";
    EXPECT_TRUE(f.engine->isPlaying());

    // On the new device: the end of the first track from where the switch found it, then the
    // queued track from its start, sample for sample.
    const std::vector<float> after = f.heardOnTheNewDevice();
    const auto resumed = firstSoundingFrame(after);
    ASSERT_TRUE(resumed);
    const auto [place, match] = placeInTrack(after, *resumed, f.track, position);
    ASSERT_LT(match, 1e-4);
    const size_t trackFrames = f.track.size() / kChannels;
    const size_t joined = *resumed + (trackFrames - place);
    EXPECT_LT(difference(after, joined - size_t(0.2 * kRate), f.track, trackFrames - size_t(0.2 * kRate),
                         size_t(0.2 * kRate)),
              1e-4);
    EXPECT_LT(difference(after, joined, f.track, 0, size_t(0.5 * kRate)), 1e-4) << "no gapless join";
}

}  // namespace
