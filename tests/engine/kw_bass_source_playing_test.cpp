// A source playing in a mixer on the file output: transport and fades with their reports, and
// the source's own equaliser and crossfeed measured on what comes out.
#include "engine/KWBassSourceFile.h"
#include "platform/audio/channel_chain.h"
#include "platform/foundation/log.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

#include <bs2b/bs2b.h>
#include <dlfcn.h>
#include <filesystem>
#include <optional>

using namespace kw::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The levels handed to libbs2b, seen through a stand-in bound in the engine library's place
// (the test exports its symbols) that passes each call on.
std::vector<uint32_t> g_levelsSet;

extern "C" void bs2b_set_level(t_bs2bdp state, uint32_t level) {
    static const auto setLevel = reinterpret_cast<void (*)(t_bs2bdp, uint32_t)>(dlsym(RTLD_NEXT, "bs2b_set_level"));
    g_levelsSet.push_back(level);
    setLevel(state, level);
}

namespace {

// ---- transport and fades on the file output -----------------------------------------------------

class PlayingSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        BASS_SetConfig(BASS_CONFIG_BUFFER, 300);
        ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
        for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
        mixer_ = BASS_Mixer_StreamCreate(44100, 2, DWORD(BASS_SAMPLE_FLOAT) | BASS_MIXER_END);
        delegate_ = std::make_shared<RecordingSourceDelegate>();
        // Long enough that the fast clock does not reach its end while a test looks.
        source_ = KWBassSourceFile::initWithURL(fileURL(sparseWav("silence-600.wav", 600)), false, true);
        ASSERT_TRUE(source_);
        source_->setDelegate(delegate_);
        source_->setVolume(100);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer_, source_->sourceHandle(), BASS_MIXER_CHAN_NORAMPIN));
        source_->generateEndSync();
    }
    void TearDown() override {
        source_.reset();
        BASS_Free();
        kw_dispatch_main_drain(0ms);
    }
    float sourceVolume() const {
        float v = -1;
        BASS_ChannelGetAttribute(source_->sourceHandle(), BASS_ATTRIB_VOL, &v);
        return v;
    }
    DWORD mixer_ = 0;
    std::shared_ptr<RecordingSourceDelegate> delegate_;
    std::shared_ptr<KWBassSourceFile> source_;
};

TEST_F(PlayingSourceTest, PlayStartsTheMixerAndReportsOnTheCallersThread) {
    EXPECT_EQ(source_->mainHandler(), mixer_);
    source_->play();
    EXPECT_EQ(BASS_ChannelIsActive(mixer_), DWORD(BASS_ACTIVE_PLAYING));
    auto started = delegate_->named("started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].thread, std::this_thread::get_id());
    // A decoding channel alone cannot play.
    auto alone = KWBassSourceFile::initWithURL(fileURL(fixture("tone-44k-2ch.flac")), false, true);
    alone->setDelegate(delegate_);
    kw::LogCapture log;
    alone->play();
    EXPECT_TRUE(log.contains("Bass channel play error: BASS_ERROR_DECODE"));
    EXPECT_EQ(delegate_->count("started"), 1u);
}

TEST_F(PlayingSourceTest, StopAtOnceReportsBeforeItReturns) {
    source_->play();
    delegate_->clear();
    source_->stopWithNotification(true, 0);
    EXPECT_NE(BASS_ChannelIsActive(mixer_), DWORD(BASS_ACTIVE_PLAYING));
    auto finished = delegate_->named("finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].thread, std::this_thread::get_id());
}

TEST_F(PlayingSourceTest, FadeOutWithNoticeReportsOnTheMainQueueWhenTheSlideEnds) {
    source_->play();
    const double from = source_->currentPosition();
    source_->stopWithFadeOut(2.0);
    EXPECT_TRUE(kw_dispatch_main_drain(20s, [&] { return delegate_->count("fadedOut") == 1; }));
    // Two seconds of the track went by on the way to silence, and the channel plays on.
    EXPECT_GE(source_->currentPosition() - from, 2.0);
    EXPECT_EQ(sourceVolume(), 0.0f);
    EXPECT_EQ(delegate_->named("fadedOut")[0].thread, std::this_thread::get_id());
    EXPECT_EQ(delegate_->count("finished"), 0u);
}

TEST_F(PlayingSourceTest, FadeOutWithoutNoticeSaysNothingAndPlaysOnSilently) {
    source_->play();
    const double from = source_->currentPosition();
    source_->stopWithNotification(false, 2.0);
    ASSERT_TRUE(waitFor([&] { return source_->currentPosition() - from > 2.5; }));
    kw_dispatch_main_drain(50ms);
    EXPECT_EQ(sourceVolume(), 0.0f);
    EXPECT_EQ(BASS_ChannelIsActive(mixer_), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_EQ(delegate_->count("fadedOut"), 0u);
    EXPECT_EQ(delegate_->count("finished"), 0u);
}

// ---- the source's own equaliser, measured on the mixer's output -------------------------------

TEST_F(SourceTest, EqualiserBandsAndPreampShapeTheMixersOutput) {
    const std::string tone = toneFile(1024, 44100, 20.0, 0.25f, 2);
    auto source = open(tone);
    ASSERT_TRUE(source);
    BlockRenderer renderer;
    // A second track in the same mixer: what is left on the stream when the source has gone.
    DWORD other = BASS_StreamCreateFile(FALSE, tone.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(renderer.mixer(), other, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_TRUE(renderer.attach(source));
    auto level = [&] {
        renderer.renderUntil(renderer.seconds() + 0.1);  // the filters settle
        return rms(renderer.renderUntil(renderer.seconds() + 0.2));
    };
    const double unity = level();
    EXPECT_NEAR(unity, 0.25 * std::sqrt(2.0), 0.01);

    source->setEQPreamp(6);
    source->setEQGain(12, 5);
    EXPECT_NEAR(dB(level() / unity), 0, 0.1) << "nothing to set before the equaliser is on";

    source->enableEQWithPreamp(0, {0, 0, 0, 0, 0, 12});  // band 5: 1024 Hz
    EXPECT_NEAR(dB(level() / unity), 12, 0.5);
    source->setEQGain(-6, 5);  // the band is there: only its gain changes
    EXPECT_NEAR(dB(level() / unity), -6, 0.5);
    source->setEQPreamp(6);
    EXPECT_NEAR(dB(level() / unity), 0, 0.5);
    // Ten bands, one per centre frequency: none is made beyond them.
    auto band = [&](int band) -> std::optional<BASS_BFX_PEAKEQ> {
        KWAUDIO_CHAINITEM items[8];
        const DWORD count = KWAudio_ChannelGetChain(renderer.mixer(), items, 8);
        for (DWORD i = 0; i < count && i < 8; ++i) {
            BASS_BFX_PEAKEQ params{};
            params.lBand = band;
            if (items[i].type == BASS_FX_BFX_PEAKEQ && BASS_FXGetParameters(items[i].handle, &params)) return params;
        }
        return std::nullopt;
    };
    source->setEQGain(20, 10);
    source->setEQGain(20, uint64_t(1) << 40);
    EXPECT_NEAR(dB(level() / unity), 0, 0.5);
    source->enableEQWithPreamp(0, {0, 0, 0, 0.2f, 0, 12, 0, 0, 0, 9, 9, 9});
    EXPECT_NEAR(dB(level() / unity), 12, 0.5);
    ASSERT_TRUE(band(9));
    EXPECT_FALSE(band(10));
    EXPECT_FALSE(band(11));
    // Each band one octave wide at its centre, each gain as given: the top one not lifted, the
    // small one not dropped (as the output's equaliser does).
    EXPECT_EQ(band(9)->fBandwidth, 1.0f);
    EXPECT_EQ(band(9)->fCenter, 16384.0f);
    EXPECT_EQ(band(9)->fGain, 9.0f);
    EXPECT_EQ(band(3)->fGain, 0.2f);

    // The source leaves the mixer; its equaliser still goes from the stream it was put on.
    BASS_Mixer_ChannelRemove(source->sourceHandle());
    EXPECT_EQ(source->mainHandler(), source->sourceHandle());
    const double alone = unity / 2;
    EXPECT_NEAR(dB(level() / alone), 12, 0.5);
    source->disableEQ();
    EXPECT_NEAR(dB(level() / alone), 0, 0.1);

    // And on release.
    ASSERT_TRUE(renderer.attach(source));
    source->enableEQWithPreamp(0, {0, 0, 0, 0, 0, 12});
    BASS_Mixer_ChannelRemove(source->sourceHandle());
    EXPECT_NEAR(dB(level() / alone), 12, 0.5);
    source.reset();
    EXPECT_NEAR(dB(level() / alone), 0, 0.1);
    BASS_StreamFree(other);
}

// ---- the source's own crossfeed ----------------------------------------------------------------

// libbs2b at `rate` over the file's frames, as the reference.
std::vector<float> crossfed(const std::string& path, uint32_t rate, uint32_t level) {
    std::vector<float> frames = decodeDirectly(path);
    t_bs2bdp state = bs2b_open();
    bs2b_set_srate(state, rate);
    bs2b_set_level(state, level);
    bs2b_cross_feed_f(state, frames.data(), int(frames.size() / 2));
    bs2b_close(state);
    return frames;
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double most = a.size() == b.size() ? 0 : 1e9;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) most = std::max(most, double(std::fabs(a[i] - b[i])));
    return most;
}

TEST_F(SourceTest, CrossfeedRunsAtTheSourcesOwnRate) {
    // A 48 kHz source with the output at 44.1 kHz.
    const std::string path = leftOnlyTone(200, 48000, 0.5);
    auto source = open(path);
    ASSERT_TRUE(source);
    source->setBS2BPreset(2);
    EXPECT_TRUE(source->isBS2BEnabled());
    EXPECT_EQ(source->BS2BLevel(), BS2B_CMOY_CLEVEL);
    EXPECT_EQ(source->BS2BLevel(), 0x3C02BCu);
    std::vector<float> out = readAll(source->sourceHandle());
    EXPECT_GT(rms(channelOf(out, 1)), 0.01) << "the left channel leaks into the right";
    EXPECT_LT(maxDifference(out, crossfed(path, 48000, BS2B_CMOY_CLEVEL)), 1e-6);
    EXPECT_GT(maxDifference(out, crossfed(path, 44100, BS2B_CMOY_CLEVEL)), 1e-4);

    // Off again: the right channel stays silent.
    source->setBS2BPreset(0);
    EXPECT_FALSE(source->isBS2BEnabled());
    EXPECT_EQ(source->BS2BPreset(), 0u);
    source->setCurrentPosition(0);
    EXPECT_EQ(rms(channelOf(readAll(source->sourceHandle()), 1)), 0.0);

    // Above 3: rebuilt with the level last set.
    source->setBS2BPreset(3);
    source->setBS2BPreset(5);
    EXPECT_TRUE(source->isBS2BEnabled());
    EXPECT_EQ(source->BS2BPreset(), 5u);
    EXPECT_EQ(source->BS2BLevel(), 0x5F028Au);
    // Moved behind the channel's other effects, it still runs.
    source->setBS2BLastPriority(true);
    EXPECT_TRUE(source->isBS2BEnabled());
    source->setCurrentPosition(0);
    EXPECT_LT(maxDifference(readAll(source->sourceHandle()), crossfed(path, 48000, BS2B_JMEIER_CLEVEL)), 1e-6);
}

TEST_F(SourceTest, CrossfeedOpenedWithoutAPresetTakesTheStoredLevel) {
    // A value above 3 before any preset: the new state is given the stored level, 0, which
    // libbs2b answers with its own default level.
    const std::string path = leftOnlyTone(200, 48000, 0.5);
    auto source = open(path);
    ASSERT_TRUE(source);
    g_levelsSet.clear();
    source->setBS2BPreset(4);
    EXPECT_TRUE(source->isBS2BEnabled());
    EXPECT_EQ(source->BS2BLevel(), 0u);
    EXPECT_EQ(g_levelsSet, std::vector<uint32_t>{0});
    EXPECT_LT(maxDifference(readAll(source->sourceHandle()), crossfed(path, 48000, BS2B_DEFAULT_CLEVEL)), 1e-6);
}

TEST_F(SourceTest, CrossfeedOnlyForStereoSourceAndOutput) {
    auto surround = open(fixture("tone-48k-6ch.wv"));
    ASSERT_TRUE(surround);
    surround->setBS2BPreset(2);
    EXPECT_FALSE(surround->isBS2BEnabled());
    EXPECT_EQ(surround->BS2BPreset(), 2u);

    ASSERT_TRUE(BASS_Init(int(deviceNamed("Six Speakers")), 48000, 0, nullptr, nullptr));
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    ASSERT_EQ(info.speakers, 6u);
    auto stereo = open(fixture("tone-48k-2ch.flac"));
    ASSERT_TRUE(stereo);
    stereo->setBS2BPreset(2);
    EXPECT_FALSE(stereo->isBS2BEnabled());
    EXPECT_EQ(stereo->BS2BPreset(), 2u);
    stereo.reset();
    BASS_Free();
}

}  // namespace
