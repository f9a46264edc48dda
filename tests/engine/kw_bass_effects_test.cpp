// The effect chain on the engine's output: when each unit is made, replaced or dropped, the
// members read back from the output stream's chain after every way a new mixer comes, and what
// the units sound like on a scripted device's recording.
#include "effects/KWAudioUnitDSP.h"
#include "effects/KWDSPBs2b.h"
#include "effects/KWGraphicEqualizer.h"
#include "engine/KWBass.h"
#include "engine/KWBassHistogramBuilder.h"
#include "platform/audio/channel_chain.h"
#include "platform/foundation/log.h"
#include "tests/engine/engine_test_util.h"
#include "tests/platform/audiotoolbox/test_units.h"

#include <cmath>

using namespace kw::test;

namespace {

const AudioChannelLabel L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right;
constexpr unsigned kRate = 44100;

// The priorities of the stream's chain, in running order.
std::vector<int> chainOf(DWORD stream) {
    KWAUDIO_CHAINITEM items[16];
    const DWORD count = KWAudio_ChannelGetChain(stream, items, 16);
    EXPECT_NE(count, DWORD(-1)) << "no channel " << stream;
    std::vector<int> priorities;
    for (DWORD i = 0; i < count && i < 16; ++i) priorities.push_back(items[i].priority);
    return priorities;
}

std::vector<double> flatGains(double value = 0) { return std::vector<double>(10, value); }

// +6 dB on the 1024 Hz band only.
std::vector<double> boost1k(double dB = 6) {
    auto gains = flatGains();
    gains[5] = dB;
    return gains;
}

// A host's graph at the device's rate: the two converters around a gain node of 0.5.
struct HalvingGraph {
    HalvingGraph(double rate = kRate) {
        makeHostGraph(host, rate, {kGainUnit});
        Float32 gain = 0.5f;
        EXPECT_EQ(AudioUnitSetProperty(host.unit(3), kGainProperty, kAudioUnitScope_Global, 0, &gain, sizeof gain),
                  noErr);
        EXPECT_EQ(AUGraphInitialize(host.graph), noErr);
    }
    HostGraph host;
};

class EffectChain : public ::testing::Test {
protected:
    void SetUp() override {
        kw::test::initLibrary(false);
        BASS_SetDevice(0);
        BASS_SetConfig(BASS_CONFIG_BUFFER, 100);
        engine_ = KWBass::initWithDelegate(nullptr);
        device_ = addOutputDevice("effects", 2, labels({L, R}));
        useDevice(engine_, device_.name);
    }
    DWORD stream() const { return engine_->outputMixerHandle(); }
    // Drops the mixer, as a device switch, a rate change or a recycle does, and makes the next.
    std::shared_ptr<KWOutputMixer> nextMixer() {
        engine_->setOutputMixer(nullptr);
        return engine_->outputMixer();
    }

    kw::LogCapture quiet_;  // start-up and device lines
    std::shared_ptr<KWBass> engine_;
    OutputDevice device_;
};

TEST_F(EffectChain, TheEqualiserIsOneUnitOnTheCurrentStreamWithTheStoredValues) {
    EXPECT_EQ(stream(), 0u);
    engine_->enableEQWithPreamp(3, boost1k());
    ASSERT_NE(stream(), 0u) << "the equaliser makes the mixer it goes on";
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{-1, -2}));
    auto unit = [&] { return engine_->graphicEqualizer(); };
    ASSERT_TRUE(unit());
    EXPECT_EQ(unit()->bassChannel(), stream());
    EXPECT_NEAR(unit()->preamp(), 3, 1e-4);
    const HFX bands = unit()->fx_equalizer();

    engine_->enableEQWithPreamp(-2, boost1k(4));
    EXPECT_EQ(unit()->fx_equalizer(), bands) << "the unit on this stream takes the new values";
    EXPECT_NEAR(unit()->preamp(), -2, 1e-4);
    EXPECT_NEAR(unit()->gainForBand(5), 4, 1e-4);
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{-1, -2}));

    auto old = engine_->outputMixer();
    auto mixer = nextMixer();
    ASSERT_TRUE(mixer);
    EXPECT_EQ(unit()->bassChannel(), mixer->mainHandle());
    EXPECT_NEAR(unit()->gainForBand(5), 4, 1e-4);
    EXPECT_EQ(chainOf(mixer->mainHandle()), (std::vector<int>{-1, -2}));
    EXPECT_TRUE(chainOf(old->mainHandle()).empty()) << "the replaced unit took its effects off the old stream";

    // Without gains only the settings change.
    const HFX current = unit()->fx_equalizer();
    engine_->enableEQWithPreamp(1, std::nullopt);
    EXPECT_TRUE(engine_->isEqEnabled());
    EXPECT_EQ(engine_->eqPreamp(), 1);
    EXPECT_EQ(unit()->fx_equalizer(), current);
    EXPECT_NEAR(unit()->preamp(), -2, 1e-4);

    engine_->enableEQWithPreamp(0, flatGains());
    engine_->disableEQ();
    EXPECT_FALSE(engine_->isEqEnabled());
    EXPECT_FALSE(engine_->graphicEqualizer());
    EXPECT_FALSE(engine_->eqGains());
    EXPECT_EQ(engine_->eqPreamp(), 0);
    EXPECT_TRUE(chainOf(stream()).empty());
    EXPECT_TRUE(chainOf(nextMixer()->mainHandle()).empty()) << "a new mixer gets no equaliser";
}

TEST_F(EffectChain, TheCrossfeedRunsOnlyInModeTwoAndComesLastWhenAsked) {
    engine_->setAudioChannelsMode(1);
    engine_->setBS2BPreset(2);
    EXPECT_FALSE(engine_->bs2bDsp());
    engine_->setAudioChannelsMode(2);
    ASSERT_TRUE(engine_->bs2bDsp());
    EXPECT_EQ(engine_->bs2bDsp()->BS2BPreset(), 2u);
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{0}));

    engine_->setBS2BLastPriority(true);
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{0})) << "the flag alone changes nothing";
    const HDSP procedure = engine_->bs2bDsp()->dsp_bs2b();
    engine_->updateBS2B();
    EXPECT_NE(engine_->bs2bDsp()->dsp_bs2b(), procedure) << "a new unit on every update";
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{-10}));

    engine_->setBS2BPreset(0);
    EXPECT_FALSE(engine_->bs2bDsp());
    EXPECT_TRUE(chainOf(stream()).empty());
}

TEST_F(EffectChain, AGraphIsKeptUntilAMixerExistsAndASecondReplacesTheFirst) {
    HalvingGraph first, second;
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 100);
    engine_->enableAUWithGraph(first.host.graph);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_UPDATEPERIOD), 50u) << "also with no unit made";
    EXPECT_FALSE(engine_->auDSP()) << "no mixer is made for it";
    EXPECT_EQ(stream(), 0u);

    auto mixer = engine_->outputMixer();
    ASSERT_TRUE(engine_->auDSP()) << "the graph given before any mixer runs on the first one";
    EXPECT_EQ(engine_->auDSP()->audioUnitGraph(), first.host.graph);
    EXPECT_TRUE(engine_->auDSP()->enabled());
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{-3}));

    engine_->enableAUWithGraph(second.host.graph);
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{-3})) << "one graph on the stream";
    EXPECT_EQ(engine_->auDSP()->audioUnitGraph(), second.host.graph);

    nextMixer();
    EXPECT_EQ(engine_->auDSP()->audioUnitGraph(), second.host.graph) << "every new mixer gets the graph";
    EXPECT_EQ(chainOf(stream()), (std::vector<int>{-3}));

    engine_->disableAU();
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_UPDATEPERIOD), 100u);
    EXPECT_FALSE(engine_->auDSP());
    EXPECT_TRUE(chainOf(stream()).empty());
    EXPECT_TRUE(chainOf(nextMixer()->mainHandle()).empty());
}

// ---- heard ---------------------------------------------------------------------------------

// A stereo sine of `hz`, `seconds` long, amplitude per side; starts with a silent frame.
std::string stereoTone(const std::string& name, double hz, double seconds, float left, float right) {
    const std::string path = (scratchDir() / (name + ".wav")).string();
    std::vector<float> samples(size_t(seconds * kRate) * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const float s = float(std::sin(2 * M_PI * hz * double(i) / kRate));
        samples[2 * i] = left == 0 ? 0.0f : left * s;
        samples[2 * i + 1] = right == 0 ? 0.0f : right * s;
    }
    writeWav(path, kRate, 2, samples);
    return path;
}

// Stereo frames from the first that sounds on.
std::vector<float> fromFirstSound(std::vector<float> samples) {
    size_t start = 0;
    while (start < samples.size() && samples[start] == 0) ++start;
    samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(start / 2 * 2));
    return samples;
}

// Plays the file through the engine's current mixer to its end, frees the device, and answers
// the device's recording from the first frame that sounds on.
std::vector<float> playOut(std::shared_ptr<KWBass>& engine, const OutputDevice& device, const std::string& file) {
    auto source = TestSource::open(file);
    EXPECT_TRUE(playToItsEnd(engine, source));
    engine->shutOffDevice();  // the recording is complete
    return fromFirstSound(readOutput(device.output.c_str()));
}

TEST_F(EffectChain, EqualiserAndCrossfeedAreHeard) {
    const std::string tone = stereoTone("eq-1k", 1000, 0.5, 0.1f, 0.1f);
    engine_->setVolume(100);
    engine_->enableEQWithPreamp(0, boost1k(12));
    const auto heard = perChannel(playOut(engine_, device_, tone), 2);
    // Steady part: from 0.1 s, whole cycles.
    const double level = rms(heard[0], kRate / 10, kRate / 10 + kRate / 5);
    EXPECT_NEAR(dB(level / (0.1 / std::sqrt(2.0))), 12, 0.5);

    auto engine = KWBass::initWithDelegate(nullptr);
    OutputDevice device = addOutputDevice("crossfeed", 2, labels({L, R}));
    useDevice(engine, device.name);
    engine->setVolume(100);
    engine->setAudioChannelsMode(2);
    engine->setBS2BPreset(3);
    const auto fed = perChannel(playOut(engine, device, stereoTone("left-only", 300, 0.5, 0.2f, 0)), 2);
    EXPECT_GT(rms(fed[1], kRate / 10, kRate / 2 - kRate / 10), 0.01) << "the left side is heard on the right";
}

// The output of a decoding mixer at `rate` carrying the file, with one of each unit the engine
// puts on its stream: what the engine's output must sound like.
std::vector<float> oneSetOfUnits(const std::string& file, unsigned rate, bool crossfeedLast) {
    const DWORD mixer = BASS_Mixer_StreamCreate(rate, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END);
    const DWORD source = BASS_StreamCreateFile(FALSE, file.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_CHAN_NORAMPIN | BASS_MIXER_CHAN_DOWNMIX));
    const HFX boost = BASS_ChannelSetFX(mixer, BASS_FX_BFX_VOLUME, 1);
    BASS_BFX_VOLUME volume{BASS_BFX_CHANALL, 1.5f};
    BASS_FXSetParameters(boost, &volume);
    auto crossfeed = KWDSPBs2b::initWithChannel(mixer);
    crossfeed->setBS2BPreset(1);
    crossfeed->setBS2BLastPriority(crossfeedLast);
    auto equalizer = KWGraphicEqualizer::initWithChannel(mixer, 0, boost1k());
    HalvingGraph graph(rate);
    auto au = KWAudioUnitDSP::initWithChannel(mixer);
    au->enableWithGraph(graph.host.graph);
    std::vector<float> out = readAll(mixer);
    au.reset();
    equalizer.reset();
    crossfeed.reset();
    BASS_StreamFree(mixer);
    BASS_StreamFree(source);
    return out;
}

TEST_F(EffectChain, EveryNewStreamCarriesOneSetOfUnitsInTheirOrder) {
    HalvingGraph graph;
    engine_->setVolume(150);
    engine_->enableEQWithPreamp(0, boost1k());
    engine_->setAudioChannelsMode(2);
    engine_->setBS2BPreset(1);
    engine_->enableAUWithGraph(graph.host.graph);
    const std::vector<int> order{1, 0, -1, -2, -3}, crossfeedLast{1, -1, -2, -3, -10};
    EXPECT_EQ(chainOf(engine_->outputMixer()->mainHandle()), order) << "the first mixer";

    // A device switch lets the mixer go; the next one is made on the new device.
    const OutputDevice other = addOutputDevice("effects-switched", 2, labels({L, R}));
    useDevice(engine_, other.name);
    EXPECT_EQ(chainOf(engine_->outputMixer()->mainHandle()), order) << "after a device switch";

    // A rate change: the device follows, the mixer is dropped, the handler re-attaches.
    auto old = engine_->outputMixer();
    bool changed = false;
    engine_->setBestSampleRate(48000, [&] { changed = true; });
    ASSERT_TRUE(drainUntil([&] { return changed; }));
    EXPECT_EQ(chainOf(engine_->outputMixer()->mainHandle()), order) << "after a rate change";
    EXPECT_EQ(chainOf(old->mainHandle()), std::vector<int>{1}) << "only the old mixer's own boost is left on it";
    old.reset();

    // A recycle while a track plays with fades on: the mixer fades out as the dying one, and the
    // next use makes a new one (a silent track, so that the fade is not heard below).
    engine_->setBS2BLastPriority(true);
    engine_->setAudioFadeOnStateChangex(true);
    engine_->setCurrentSourceInternal(TestSource::open(stereoTone("chain-silence", 1000, 5.0, 0, 0)));
    engine_->play();
    auto dying = engine_->outputMixer();
    engine_->recycleMixer();
    ASSERT_EQ(engine_->dyingOutputMixer(), dying);
    EXPECT_EQ(chainOf(engine_->outputMixer()->mainHandle()), crossfeedLast) << "after a recycle, crossfeed last";
    EXPECT_EQ(chainOf(dying->mainHandle()), std::vector<int>{1}) << "only the dying mixer's own boost is left on it";
    dying.reset();

    // Heard: exactly what one set of the units makes of the track, at the new rate.
    const std::string tone = stereoTone("chain-1k", 1000, 0.3, 0.1f, 0.05f);
    const std::vector<float> expected = fromFirstSound(oneSetOfUnits(tone, 48000, true));
    std::vector<float> heard = playOut(engine_, other, tone);
    ASSERT_GE(heard.size(), expected.size());
    heard.resize(expected.size());
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, double(std::fabs(heard[i] - expected[i])));
    EXPECT_LT(worst, 1e-5);
    engine_->disableAU();  // the graph is the host's, and goes first
}

// A source of the given URL on a decoding stream of a local file.
class SourceAt final : public KWBassSource {
public:
    SourceAt(kw::URLRef url, const std::string& file) : KWBassSource(std::move(url)) {
        setSourceHandle(BASS_StreamCreateFile(FALSE, file.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    }
};

TEST_F(EffectChain, TheOverviewIsOfTheCurrentSourcesFile) {
    using Levels = std::shared_ptr<const std::vector<float>>;
    std::vector<std::pair<int64_t, Levels>> updates;
    auto record = [&](int64_t count, const Levels& levels) { updates.emplace_back(count, levels); };

    EXPECT_FALSE(engine_->startHistogramWithBarCount(50, record)) << "no source";
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, 0);
    EXPECT_FALSE(updates[0].second);

    // A network stream's URL path names no local file, even where one has that path.
    const std::string file = stereoTone("overview", 440, 1.0, 0.2f, 0.2f);
    engine_->setCurrentSource(std::make_shared<SourceAt>(kw::URL::URLWithString("http://127.0.0.1:9" + file), file));
    EXPECT_FALSE(engine_->startHistogramWithBarCount(50, record));
    EXPECT_EQ(updates.size(), 2u);

    engine_->setCurrentSource(std::make_shared<SourceAt>(kw::URL::fileURLWithPath(file), file));
    updates.clear();
    ASSERT_TRUE(engine_->startHistogramWithBarCount(50, record));
    auto first = engine_->histogramBuilder();
    EXPECT_EQ(first->currentPath(), file);
    ASSERT_TRUE(engine_->startHistogramWithBarCount(20, record));
    EXPECT_NE(engine_->histogramBuilder(), first) << "a new builder";
    ASSERT_TRUE(waitFor([&] { return !first->isBuilding(); })) << "the previous one stopped";
    auto builder = engine_->histogramBuilder();
    ASSERT_TRUE(waitFor([&] { return !builder->isBuilding(); }));
    // The last update is the whole overview, handed over as the build ends: queued before the
    // build was over, so it runs before anything queued now. (A progress update may hold every
    // level too, not yet scaled.)
    bool queued = false;
    dispatch_async(dispatch_get_main_queue(), [&] { queued = true; });
    ASSERT_TRUE(drainUntil([&] { return queued; }));
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().second->size(), builder->levels().size());
    for (const auto& [count, levels] : updates) EXPECT_EQ(count, 20) << "only the running build reports";
    EXPECT_FLOAT_EQ(*std::max_element(updates.back().second->begin(), updates.back().second->end()), 1.0f);
}

}  // namespace
