// The engine's output mixer and routing: the routing table on scripted devices, what each
// routing sounds like on those devices, the mixer made with the engine's settings, and a
// re-route when the device's layout changes while a cross-fade is under way.
#include "engine/KWBass.h"
#include "engine/KWBassSourceFilePartial.h"
#include "platform/foundation/log.h"
#include "tests/engine/engine_test_util.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <set>

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

// Takes a source through the engine onto a scripted output device and checks either the routing
// matrix chosen or the samples the device recorded. Matrix rows stand for device channels and
// columns for source channels, so reordering a device's labels reorders rows. Tests that listen
// read the recording only after the engine has been reset, because the file is complete only then.
// Library settings and the current device are shared by the tests, so the fixture sets them before
// every one.
const AudioChannelLabel L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right;

using Rows = std::vector<std::vector<double>>;

// A null matrix becomes an empty table, so an expected value of {} means that the engine chose to
// apply no matrix at all, which differs from an identity matrix.
Rows rowsOf(const KWMatrixRef& matrix) {
    if (!matrix) return {};
    Rows rows(matrix->rows(), std::vector<double>(matrix->columns()));
    for (uint64_t r = 0; r < matrix->rows(); ++r)
        for (uint64_t c = 0; c < matrix->columns(); ++c) rows[r][c] = matrix->valueAtRow(r, c);
    return rows;
}

// The usual fold of 5.1 onto two speakers: centre and surrounds at -3 dB, LFE left out.
Rows fiveOneOnto(bool swapped) {
    // Dividing by the sum keeps each row's gains adding up to 1: 1 / 2.4142 + 2 * 0.7071 / 2.4142
    // = 0.4142 + 0.5858. Full-scale input on every channel therefore cannot exceed full scale on
    // either speaker.
    const double k = M_SQRT1_2, sum = 1 + 2 * k;
    std::vector<double> left{1 / sum, 0, k / sum, 0, k / sum, 0}, right{0, 1 / sum, k / sum, 0, 0, k / sum};
    // Only the rows change places, since they are the outputs; the columns stay in the source's
    // channel order.
    return swapped ? Rows{right, left} : Rows{left, right};
}

class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        kw::test::initLibrary(false);  // "no sound", for sources opened before a device
        // The library keeps a current device per thread and gives it to streams as they are
        // created, so it is chosen before a test opens a source.
        BASS_SetDevice(0);
        BASS_SetConfig(BASS_CONFIG_BUFFER, 100);  // each case plays its clip out sooner
        engine_ = KWBass::initWithDelegate(nullptr);
    }
    // Declared before the engine so that it is destroyed after it: what a test's engine logs while
    // going away is still captured.
    kw::LogCapture quiet_;  // each engine's start-up lines
    std::shared_ptr<KWBass> engine_;
};

// Asks the engine for matrices directly, with the device passed in. Nothing is played here, so the
// test covers the choice of routing and the one below covers its sound.
TEST_F(Routing, MatricesForSourcesAndDevices) {
    auto device = [](const char* stem, UInt32 channels, std::optional<ScriptedChannelLayout> layout) {
        return KWBassAudioDevice::initWithDeviceIndex(addOutputDevice(stem, channels, std::move(layout)).id);
    };
    auto stereo = device("stereo", 2, labels({L, R}));
    auto swapped = device("swapped", 2, labels({R, L}));
    auto six = device("six", 6, labels({1, 2, 3, 4, 5, 6}));
    // This layout is described by a tag with no labels, unlike the others, so the engine has to
    // work out the speaker positions from the tag alone.
    auto quad = device("quad", 4, ScriptedChannelLayout{kAudioChannelLayoutTag_Quadraphonic, 0, {}});
    auto eight = device("eight", 8, labels({1, 2, 3, 4, 5, 6, 7, 8}));
    auto source = [](const std::string& file) { return TestSource::open(file); };
    auto two = source(fixture("tone-44k-2ch.f32.wav"));
    auto one = source(fixture("tone-44k-1ch.f32.wav"));
    auto sixChannels = source(fixture("tone-48k-6ch.f32.wav"));
    auto four = source(levelsFile("four", {0.1f, 0.2f, 0.3f, 0.4f}, 0.1));
    // Widening 0.3f gives about 0.3000000119, which is 1.2e-8 away from the double 0.3. Against
    // the tolerance of 1e-12 used below, a plain 0.3 in the expected table would fail.
    const double f3 = double(0.3f), f1 = double(0.1f);  // the upmix table holds single-precision values
    const Rows upmixSix{{1, 0}, {0, 1}, {0.5, 0.5}, {f3, f3}, {f1, -f1}, {-f1, f1}};

    // Mode 1 averages both inputs into each output, but the case that also asks for an upmix
    // expects the upmix table, so the upmix takes precedence.
    struct Case {
        const char* what;
        std::shared_ptr<TestSource> source;
        std::shared_ptr<KWBassAudioDevice> device;
        bool upmix;
        int64_t mode;
        Rows expected;  // empty: no matrix
    } cases[] = {
        {"stereo as it is", two, stereo, false, 0, {}},
        {"double mono", two, stereo, false, 1, {{0.5, 0.5}, {0.5, 0.5}}},
        {"upmix onto six", two, six, true, 0, upmixSix},
        {"upmix, not double mono", two, six, true, 1, upmixSix},
        {"no upmix asked for", two, six, false, 0, {}},
        {"quadraphonic upmix", two, quad, true, 0, {{1, 0}, {0, 1}, {0.5, 0}, {0, 0.5}}},
        {"swapped fronts", two, swapped, false, 0, {{0, 1}, {1, 0}}},
        {"mono as it is", one, stereo, false, 0, {}},
        {"mono on swapped fronts: both", one, swapped, false, 0, {{1}, {1}}},
        {"5.1 folded onto swapped fronts", sixChannels, swapped, false, 0, fiveOneOnto(true)},
        {"quad source on fronts and surrounds",
         four,
         eight,
         false,
         0,
         {{1, 0, 0, 0},
          {0, 1, 0, 0},
          {0, 0, 0, 0},
          {0, 0, 0, 0},
          {0, 0, 1, 0},
          {0, 0, 0, 1},
          {0, 0, 0, 0},
          {0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        // One engine serves all the cases, so both settings are written on each pass; otherwise a
        // case would inherit the previous one's.
        engine_->setAudioUseSurroundSoundUpmix(c.upmix);
        engine_->setAudioChannelsMode(c.mode);
        Rows got = rowsOf(engine_->mixerMatrixForSource(c.source, c.device));
        // Checked before the values because the loops index the expected rows by the size of the
        // result. It is also the whole check for the cases without a matrix, where both sizes are
        // 0.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t r = 0; r < got.size(); ++r)
            for (size_t col = 0; col < got[r].size(); ++col)
                EXPECT_NEAR(got[r][col], c.expected[r][col], 1e-12) << c.what << " at " << r << ", " << col;
    }

    // Indexes count from zero. Four inputs against eight columns lose 2, 3, 6 and 7, leaving 0, 1,
    // 4 and 5, the same places where the quad case above puts its channels. The last call shows
    // that fewer inputs than columns does not by itself mean a deletion.
    EXPECT_THAT(KWBass::columnsToDeleteForInputsNumber(4, 8), ::testing::ElementsAre(2, 3, 6, 7));
    EXPECT_THAT(KWBass::columnsToDeleteForInputsNumber(5, 7), ::testing::ElementsAre(3, 4));
    EXPECT_TRUE(KWBass::columnsToDeleteForInputsNumber(2, 6).empty());
    EXPECT_EQ(KWBass::nameOfMixerState(1), "Mix");
    EXPECT_EQ(KWBass::nameOfMixerState(2), "Downmix");
    EXPECT_EQ(KWBass::nameOfMixerState(7), "Normal");
}

// Plays a constant-level source through the engine on a scripted device and answers the
// levels heard on each of the device's channels.
std::vector<float> heardOn(const OutputDevice& device, UInt32 channels, const std::vector<float>& levels, bool upmix,
                           int64_t mode) {
    auto engine = KWBass::initWithDelegate(nullptr);
    useDevice(engine, device.name);
    // The expected levels are the source's levels times the matrix gains, so the volume must add
    // no gain of its own.
    engine->setVolume(100);
    engine->setAudioUseSurroundSoundUpmix(upmix);
    engine->setAudioChannelsMode(mode);
    auto source = TestSource::open(levelsFile("heard-" + std::to_string(levels.size()), levels, 0.2));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(playToItsEnd(engine, source));
    source.reset();
    engine.reset();  // frees the device: its file is complete
    return heldLevels(readOutput(device.output.c_str()), channels);
}

TEST_F(Routing, EachRoutingIsHeardOnTheDevicesChannels) {
    // The helper makes an engine for each case, so the fixture's is let go first.
    engine_.reset();
    const float k = float(M_SQRT1_2), sum = 1 + 2 * k;
    // Expected levels are in the device's channel order. For the 5.1 fold the device's first
    // channel is the right one: (0.2 + 0.2121 + 0.4243) / 2.4142 = 0.3465. The left follows with
    // (0.1 + 0.2121 + 0.3536) / 2.4142 = 0.2757. The LFE level, 0.4, appears in neither.
    struct Case {
        const char* what;
        UInt32 channels;
        std::optional<ScriptedChannelLayout> layout;
        std::vector<float> source;
        bool upmix;
        int64_t mode;
        std::vector<float> expected;
    } cases[] = {
        {"swapped fronts", 2, labels({R, L}), {0.4f, 0.2f}, false, 0, {0.2f, 0.4f}},
        {"double mono", 2, labels({L, R}), {0.4f, 0.2f}, false, 1, {0.3f, 0.3f}},
        {"upmix onto six: centre the mean",
         6,
         labels({1, 2, 3, 4, 5, 6}),
         {0.4f, 0.2f},
         true,
         0,
         {0.4f, 0.2f, 0.3f, 0.3f * 0.6f, 0.1f * 0.2f, -0.1f * 0.2f}},
        {"mono on swapped fronts", 2, labels({R, L}), {0.5f}, false, 0, {0.5f, 0.5f}},
        {"5.1 folded onto swapped fronts",
         2,
         labels({R, L}),
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
         false,
         0,
         {(0.2f + k * 0.3f + k * 0.6f) / sum, (0.1f + k * 0.3f + k * 0.5f) / sum}},
    };
    for (const Case& c : cases) {
        OutputDevice device = addOutputDevice("heard", c.channels, c.layout);
        std::vector<float> heard = heardOn(device, c.channels, c.source, c.upmix, c.mode);
        ASSERT_EQ(heard.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR(heard[i], c.expected[i], 2e-6) << c.what << " channel " << i;
    }
}

TEST_F(Routing, ASpanIsHeardFromItsOwnStart) {
    engine_.reset();
    // A file of two halves, 0.1 then 0.4; the span is its second half.
    const std::string path = (scratchDir() / "two-halves.wav").string();
    std::vector<float> samples(44100 * 2);
    // The samples are interleaved, 88200 in all for one second. The level changes at index 44100,
    // which is frame 22050 or 0.5 s, exactly where the span begins.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = i < samples.size() / 2 ? 0.1f : 0.4f;
    writeWav(path, 44100, 2, samples);
    OutputDevice device = addOutputDevice("span", 2, labels({L, R}));
    auto engine = KWBass::initWithDelegate(nullptr);
    useDevice(engine, device.name);
    engine->setVolume(100);
    auto span = KWBassSourceFilePartial::initPartialWithURL(kw::URL::fileURLWithPath(path), false, 0.5, 0);
    ASSERT_TRUE(span);
    // Positions count from the span's start, so the file's first frame reads as -0.5. Attaching is
    // what moves the source to the span's start, hence the 0 afterwards.
    EXPECT_DOUBLE_EQ(span->currentPosition(), -0.5) << "opened where its file starts";
    ASSERT_TRUE(engine->attachSourceToMixer(span));
    EXPECT_DOUBLE_EQ(span->currentPosition(), 0);
    BASS_Start();
    engine->outputMixer()->play();
    const DWORD channel = span->sourceHandle();
    // Both conditions are needed: the source is decoded ahead of what is heard, so reaching its
    // end leaves buffered sound still to play, while a mixer that is not playing does not prove
    // that the source was read through.
    ASSERT_TRUE(waitFor([&] {
        return BASS_ChannelGetPosition(channel, BASS_POS_BYTE) == BASS_ChannelGetLength(channel, BASS_POS_BYTE) &&
               !engine->outputMixer()->isPlaying();
    }));
    span.reset();
    engine.reset();
    std::vector<float> heard = readOutput(device.output.c_str());
    size_t sounding = 0;
    for (float sample : heard) {
        // Silence recorded around the clip is skipped; the file itself holds no zero samples.
        if (sample == 0) continue;
        ++sounding;
        ASSERT_EQ(sample, 0.4f) << "only the span is heard";
    }
    // 0.5 s at 44100 Hz on two channels makes 44100 samples. The count catches a span cut short or
    // played twice, which the check of the level alone would miss.
    EXPECT_EQ(sounding, samples.size() / 2);
}

TEST_F(Routing, AnEndedMixerStartsAgainOnAttachOnlyWhileTheEnginePlays) {
    engine_.reset();
    OutputDevice device = addOutputDevice("ended", 2, labels({L, R}));
    auto engine = KWBass::initWithDelegate(nullptr);
    useDevice(engine, device.name);
    engine->setVolume(100);
    // The mixer's handle is asked for again on every poll, while the source's is fixed when the
    // wait begins.
    auto playedOut = [&](const std::shared_ptr<TestSource>& source) {
        const DWORD channel = source->sourceHandle();
        return waitFor([&] {
            return BASS_ChannelGetPosition(channel, BASS_POS_BYTE) == BASS_ChannelGetLength(channel, BASS_POS_BYTE) &&
                   BASS_ChannelIsActive(engine->outputMixerHandle()) == BASS_ACTIVE_STOPPED;
        });
    };
    auto first = TestSource::open(levelsFile("ended-first", {0.2f, 0.2f}, 0.1));
    ASSERT_TRUE(engine->attachSourceToMixer(first));
    engine->play();
    ASSERT_TRUE(playedOut(first)) << "the mixer ends with its last source";
    auto second = TestSource::open(levelsFile("ended-second", {0.3f, 0.3f}, 0.1));
    ASSERT_TRUE(engine->attachSourceToMixer(second));
    EXPECT_EQ(BASS_ChannelIsActive(engine->outputMixerHandle()), DWORD(BASS_ACTIVE_PLAYING));
    ASSERT_TRUE(playedOut(second));
    // The mixer has already ended here, so the pause matters for the engine's own state, which
    // decides whether the next attach starts the mixer.
    engine->pause();
    auto third = TestSource::open(levelsFile("ended-third", {0.4f, 0.4f}, 0.1));
    ASSERT_TRUE(engine->attachSourceToMixer(third));
    EXPECT_EQ(BASS_ChannelIsActive(engine->outputMixerHandle()), DWORD(BASS_ACTIVE_STOPPED)) << "paused: left alone";
    first.reset(), second.reset(), third.reset();
    engine.reset();
    // A set reduces each constant-level clip to one value. The third clip's 0.4 must be absent,
    // and a gain or fade on the others would add values that fail the comparison.
    std::set<float> heard;
    for (float sample : readOutput(device.output.c_str()))
        if (sample != 0) heard.insert(sample);
    EXPECT_EQ(heard, (std::set<float>{0.2f, 0.3f}));
}

TEST_F(Routing, TheMixerIsMadeOnDemandWithTheEnginesSettings) {
    // Asking for the handle only reports what exists, while outputMixer() creates the mixer when
    // there is none. The settings below are therefore made before the first call to it.
    EXPECT_EQ(engine_->outputMixerHandle(), 0u);
    EXPECT_FALSE(engine_->dyingOutputMixer());
    EXPECT_EQ(engine_->outputMixerHandle(), 0u) << "asking for the handle makes none";
    engine_->setVolume(150);
    engine_->setChannelsPan(12.7f);
    EXPECT_EQ(engine_->channelsPan(), 12.0f);
    useDevice(engine_, addOutputDevice("settings", 2, labels({L, R})).name);
    auto mixer = engine_->outputMixer();
    ASSERT_TRUE(mixer);
    EXPECT_EQ(engine_->outputMixerHandle(), mixer->mainHandle());
    EXPECT_EQ(mixer->delegate().get(), static_cast<KWOutputMixerDelegate*>(engine_.get()));
    EXPECT_EQ(mixer->volume(), 150.0f);
    EXPECT_NE(mixer->volumeEffect(), 0u);
    float pan = 0;
    BASS_ChannelGetAttribute(mixer->mainHandle(), BASS_ATTRIB_PAN, &pan);
    // The library's pan runs from -1 to 1. The engine kept 12 of the 12.7 given, so a mixer made
    // later gets 12 / 100, not 0.127.
    EXPECT_FLOAT_EQ(pan, 0.12f);
    // A pan set while the mixer exists reaches it as given.
    engine_->setChannelsPan(-40.5f);
    BASS_ChannelGetAttribute(mixer->mainHandle(), BASS_ATTRIB_PAN, &pan);
    EXPECT_FLOAT_EQ(pan, -0.405f);
    EXPECT_EQ(engine_->outputMixer(), mixer) << "made once";
}

// Keeps the finished sources in the order reported, so a test can tell which track ended first.
class EndRecorder final : public KWBassSourceDelegate {
public:
    void sourceFinishedPlaying(const Source& source) override { finished.push_back(source); }
    void sourceStartedPlaying(const Source&) override {}
    void sourceIsAboutToFinish(const Source&) override {}
    void sourceFinishedFadingOut(const Source&) override {}
    void sourceReachedFadingPosition(const Source&) override {}
    void sourceFinishedGapplessPlaying(const Source&) override {}
    void sourceReachedPartialTransition(const Source&) override {}
    void sourceTimedOutNeedsRecreate(const Source&, bool) override {}
    void sourceStartedNetworkActivity(const Source&) override {}
    void sourceStoppedNetworkActivity(const Source&) override {}
    bool isPlaying() const override { return true; }
    std::vector<Source> finished;
};

TEST_F(Routing, ALayoutChangeReroutesOnlyTheAttachedSourceWhereItWas) {
    OutputDevice device = addOutputDevice("changing", 2, labels({L, R}));
    useDevice(engine_, device.name);
    engine_->setVolume(100);
    // The end of a cross-fade: the outgoing track still plays beside the attached one.
    auto outgoing = TestSource::open(levelsFile("outgoing", {0.1f, 0.1f}, 1.5));
    auto recorder = std::make_shared<EndRecorder>();
    outgoing->setDelegate(recorder);
    auto mixer = engine_->outputMixer();
    // Attached through the mixer, not the engine, so the engine does not take this track for its
    // current one.
    ASSERT_TRUE(mixer->attachSource(outgoing));
    // At 30 s this track far outlasts the outgoing one's 1.5 s, so the first end reported can only
    // be the outgoing track's.
    auto attached = TestSource::open(levelsFile("attached", {0.4f, 0.2f}, 30));
    engine_->setCurrentSourceInternal(attached);
    engine_->setCurrentSource(attached);
    // Stereo on a left-right device needs no matrix. Starting from null lets the wait below
    // recognise the re-route by a matrix appearing.
    EXPECT_FALSE(attached->mixerMatrix());
    BASS_Start();
    mixer->play();
    // Past 0.5 s, a source put back to 0 by the re-route would differ from its old position by
    // more than the 0.5 allowed below.
    ASSERT_TRUE(waitFor([&] { return engine_->currentPosition() > 0.5; }));

    ASSERT_TRUE(KWScriptedDeviceChange(device.id, [](ScriptedDevice& d) { d.layout = labels({R, L}); }));
    double before = engine_->currentPosition();
    // The re-route arrives through the main queue, so the wait has to drain it; a wait that only
    // polls could leave the change undelivered.
    ASSERT_TRUE(drainUntil([&] { return attached->mixerMatrix() != nullptr; }));
    EXPECT_EQ(rowsOf(attached->mixerMatrix()), (Rows{{0, 1}, {1, 0}}));
    double after = engine_->currentPosition();
    EXPECT_LT(std::abs(after - before), 0.5) << "where it was, not from the start nor a buffer ahead";
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(outgoing->sourceHandle()), mixer->mainHandle());
    // Still two: the re-route neither dropped the outgoing track nor left the attached one in the
    // mixer twice.
    EXPECT_EQ(mixer->inputSources().size(), 2u);
    ASSERT_TRUE(drainUntil([&] { return !recorder->finished.empty(); })) << "the outgoing track's end is still heard";
    EXPECT_EQ(recorder->finished.front(), outgoing);

    // The same routing again: the source keeps the matrix it has.
    const KWMatrixRef matrix = attached->mixerMatrix();
    engine_->updateAudioUpmix();
    EXPECT_EQ(attached->mixerMatrix(), matrix);
}

}  // namespace
