// The engine's output settings, position and sample rate: what each setter announces, mute
// through everything that sets the mixer's volume, seeking on sources of every kind of length,
// the resampling quality on the library, the mixer and the source, and the device rate that
// sources need, set and waited for.
#include "engine/KWBass.h"
#include "engine/KWBassSourceFile.h"
#include "platform/foundation/log.h"
#include "tests/engine/engine_test_util.h"

#include <gmock/gmock.h>

#include <cmath>

using namespace kwtest;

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
        kwtest::initLibrary(false);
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

// The position the mixer will play the source from, in seconds of the source's file.
double sourcePosition(const std::shared_ptr<KWBassSource>& source) {
    const QWORD bytes = BASS_Mixer_ChannelGetPosition(source->sourceHandle(), BASS_POS_BYTE);
    return bytes == QWORD(-1) ? -1 : BASS_ChannelBytes2Seconds(source->sourceHandle(), bytes);
}

TEST_F(Settings, SeeksAreClampedToTheSourceAndPositionsReadAsHeard) {
    useNewDevice();
    const std::string three = silence("three-seconds", 3.0);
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
        {"past the end", ShapedSource::open(three), 0, 4, 2.9, 2.9},
        {"to 0 of an empty source", ShapedSource::open(three, 0.0), 0, 0, 0, 0},
        {"past the end of a source under 0.1 s", ShapedSource::open(three, 0.05), 0, 1, 0, 0},
        {"a source of unknown length", ShapedSource::open(three, -1.0), 0, 1, 1, 1},
        {"into a span", ShapedSource::open(three), 1.0, 0.5, 0.5, 1.5},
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
