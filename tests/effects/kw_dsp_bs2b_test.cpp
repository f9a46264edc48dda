// The headphone crossfeed, compared with libbs2b run directly on the same samples.
#include "effects/KWDSPBs2b.h"

#include "platform/foundation/log.h"
#include "tests/effects/effects_test_util.h"

#include <gtest/gtest.h>

#include <bs2b.h>

#include <cstring>

using kw::test::fx::Clip;
using kw::test::fx::kRate;

namespace {

// The samples run through one libbs2b state, `level` taking effect at each frame given.
std::vector<float> crossfed(std::vector<float> samples, std::vector<std::pair<size_t, uint32_t>> levels) {
    t_bs2bdp state = bs2b_open();
    bs2b_set_srate(state, kRate);
    const size_t frames = samples.size() / 2;
    // A closing entry at the frame count gives the last real level its end; its own level 0 is
    // never set, because the loop stops one entry short. With 30000 frames and levels at 0 and
    // 10000, the blocks are 0 to 10000 and 10000 to 30000.
    levels.emplace_back(frames, 0);
    for (size_t i = 0; i + 1 < levels.size(); i++) {
        // The same state serves every block, so the filter's memory runs on across a level change.
        // Entries must come in ascending frame order, and samples before the first entry would
        // stay dry.
        bs2b_set_level(state, levels[i].second);
        bs2b_cross_feed_f(state, samples.data() + 2 * levels[i].first, int(levels[i + 1].first - levels[i].first));
    }
    bs2b_close(state);
    return samples;
}

// The bounds count samples, not frames, so a caller with frames doubles them. A failed ASSERT here
// leaves only this helper; the calling test carries on.
void expectSamplesNear(const std::vector<float>& got, const std::vector<float>& expected, size_t from, size_t to,
                       const char* what) {
    ASSERT_LE(to, std::min(got.size(), expected.size())) << what;
    for (size_t i = from; i < to; i++) ASSERT_NEAR(got[i], expected[i], 1e-6) << what << ", sample " << i;
}

// A left-only tone: what the right channel carries is what the crossfeed let through.
Clip leftTone(double seconds) { return kw::test::fx::tone(300, seconds, {0.25f, 0.0f}); }

TEST(KWDSPBs2bTest, EachPresetLeaksTheLeftIntoTheRightAsLibbs2bDoes) {
    const struct {
        uint64_t preset;
        uint32_t level;
    } presets[] = {{1, 2949820}, {2, 3932860}, {3, 6226570}};
    const Clip clip = leftTone(0.5);
    for (const auto& p : presets) {
        SCOPED_TRACE("preset " + std::to_string(p.preset));
        std::shared_ptr<KWDSPBs2b> crossfeed;
        const std::vector<float> out = kw::test::fx::playThroughFileOutput(clip, [&](DWORD mixer) {
            crossfeed = KWDSPBs2b::initWithChannel(mixer);
            ASSERT_NE(crossfeed, nullptr);
            crossfeed->setBS2BPreset(p.preset);
        });
        // The ASSERT in the callback returns only from the callback, so a null unit has to be
        // caught again before it is used.
        ASSERT_NE(crossfeed, nullptr);
        EXPECT_EQ(crossfeed->BS2BPreset(), p.preset);
        EXPECT_EQ(crossfeed->dsp_bs2b_level(), p.level);
        EXPECT_EQ(crossfeed->fx_bs2b_priority(), 0);
        const std::vector<float> expected = crossfed(clip.samples, {{0, p.level}});
        ASSERT_EQ(out.size(), expected.size());
        expectSamplesNear(out, expected, 0, out.size(), "heard");
        // The clip's right channel is zero, so what sounds on the right of the output came from
        // the left. The lower bound fails if no filter ran, the upper one if the left were simply
        // copied across.
        const double leak = kw::test::dB(kw::test::rms(kw::test::fx::side(out, 2, 1), kRate / 10) /
                                         kw::test::rms(kw::test::fx::side(clip.samples, 2, 0), kRate / 10));
        EXPECT_GT(leak, -15.0) << "the right channel carries the left";
        EXPECT_LT(leak, -1.0);
    }
}

TEST(KWDSPBs2bTest, ALevelChangesInPlaceAndPresetZeroLeavesTheMixBitExact) {
    const Clip clip = leftTone(0.6);
    kw::test::fx::DecodingMixer mixer(clip);
    auto crossfeed = KWDSPBs2b::initWithChannel(mixer.handle());
    ASSERT_NE(crossfeed, nullptr);
    crossfeed->setBS2BPreset(1);
    const HDSP dsp = crossfeed->dsp_bs2b();
    ASSERT_NE(dsp, 0u);
    // Both are frame counts: the level changes after 10000 frames and the filter goes off after
    // 20000, which is sample 40000.
    const size_t change = 10000, off = 20000;
    std::vector<float> out = mixer.take(change);

    crossfeed->setBS2BPreset(3);
    // The reference below changes the level on one running state; a filter opened afresh here
    // would start with empty memory and part from it.
    EXPECT_EQ(crossfeed->dsp_bs2b(), dsp) << "the running filter takes the level";
    EXPECT_EQ(crossfeed->dsp_bs2b_level(), uint32_t(BS2B_JMEIER_CLEVEL));
    {
        kw::LogCapture log;
        crossfeed->setBS2BPreset(4);
        EXPECT_TRUE(log.contains("setBS2BPreset: no crossfeed preset 4"));
        EXPECT_EQ(crossfeed->BS2BPreset(), 3u) << "an unknown preset changes nothing";
        EXPECT_EQ(crossfeed->dsp_bs2b(), dsp);
    }
    std::vector<float> more = mixer.take(off - change);
    out.insert(out.end(), more.begin(), more.end());

    crossfeed->setBS2BPreset(0);
    EXPECT_EQ(crossfeed->BS2BPreset(), 0u);
    EXPECT_EQ(crossfeed->dsp_bs2b(), 0u);
    crossfeed->setBS2BPreset(0);
    EXPECT_EQ(crossfeed->dsp_bs2b(), 0u);
    more = mixer.take(clip.frames() - off);
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(out.size(), clip.samples.size());

    const std::vector<float> expected =
        crossfed(clip.samples, {{0, BS2B_DEFAULT_CLEVEL}, {change, BS2B_JMEIER_CLEVEL}});
    // The reference keeps its filter on to the end, so it holds only for the first 40000 samples;
    // past them the output is held to the untouched clip, byte for byte.
    expectSamplesNear(out, expected, 0, 2 * off, "while on");
    EXPECT_EQ(0,
              std::memcmp(out.data() + 2 * off, clip.samples.data() + 2 * off, (out.size() - 2 * off) * sizeof(float)))
        << "switched off";

    // Switched on again, the unit opens a fresh filter.
    crossfeed->setBS2BPreset(2);
    EXPECT_NE(crossfeed->dsp_bs2b(), 0u);
    EXPECT_NE(crossfeed->dsp_bs2b(), dsp);
}

TEST(KWDSPBs2bTest, AStreamOfOtherThanTwoChannelsIsLeftAlone) {
    const Clip clip = kw::test::fx::tone(300, 0.2, {0.25f, 0, 0.1f, 0, 0.2f, 0.05f});
    kw::test::fx::DecodingMixer mixer(clip);
    auto crossfeed = KWDSPBs2b::initWithChannel(mixer.handle());
    ASSERT_NE(crossfeed, nullptr);
    crossfeed->setBS2BPreset(2);
    // The preset is remembered even though no filter is opened, so a stored preset does not mean
    // that one is running; the handle tells that.
    EXPECT_EQ(crossfeed->BS2BPreset(), 2u);
    EXPECT_EQ(crossfeed->dsp_bs2b(), 0u);
    const std::vector<float> out = mixer.take(clip.frames());
    ASSERT_EQ(out.size(), clip.samples.size());
    EXPECT_EQ(0, std::memcmp(out.data(), clip.samples.data(), out.size() * sizeof(float)));

    EXPECT_EQ(KWDSPBs2b::initWithChannel(0), nullptr);
}

// Silences the right channel: a step that does not commute with the crossfeed.
void silenceRight(HDSP, DWORD, void* buffer, DWORD length, void*) {
    auto* samples = static_cast<float*>(buffer);
    // `length` is in bytes, and the odd indices are the right channel of interleaved stereo float
    // samples.
    for (DWORD i = 1; i < length / sizeof(float); i += 2) samples[i] = 0;
}

TEST(KWDSPBs2bTest, FirstInTheChainAndLastGiveDifferentMixes) {
    const Clip clip = leftTone(0.4);
    kw::test::fx::DecodingMixer mixer(clip);
    // BASS runs DSPs from the highest priority down. At -5 the silencing falls between the
    // crossfeed's two places: after it at 0, before it at -10.
    ASSERT_NE(BASS_ChannelSetDSP(mixer.handle(), silenceRight, nullptr, -5), 0u);
    // As the engine builds it: the preset first, then the place.
    auto crossfeed = KWDSPBs2b::initWithChannel(mixer.handle());
    crossfeed->setBS2BPreset(1);
    crossfeed->setBS2BLastPriority(false);
    const HDSP first = crossfeed->dsp_bs2b();
    const size_t move = 8000;
    std::vector<float> out = mixer.take(move);

    crossfeed->setBS2BLastPriority(true);
    EXPECT_TRUE(crossfeed->BS2BLastPriority());
    EXPECT_EQ(crossfeed->fx_bs2b_priority(), -10);
    EXPECT_NE(crossfeed->dsp_bs2b(), 0u);
    EXPECT_NE(crossfeed->dsp_bs2b(), first) << "taken off and put on again";
    std::vector<float> rest = mixer.take(clip.frames() - move);
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), clip.samples.size());

    // One filter throughout: before the move the silencing comes after it, then before it.
    std::vector<float> expected = crossfed(clip.samples, {{0, BS2B_DEFAULT_CLEVEL}});
    // For the first 8000 frames the right is silenced after the crossfeed, so the odd samples
    // below 16000 are zero. Later the silencing meets a right channel that is already zero and
    // changes nothing, so the plain crossfed samples stand. They match only if the filter's memory
    // survives the move to a new handle.
    for (size_t i = 1; i < 2 * move; i += 2) expected[i] = 0;
    expectSamplesNear(out, expected, 0, out.size(), "heard");
    EXPECT_GT(kw::test::rms(kw::test::fx::side(out, 2, 1), move), 0.01) << "last, the crossfeed refills the right";

    // Moving a unit that is off only stores the place.
    auto off = KWDSPBs2b::initWithChannel(mixer.handle());
    off->setBS2BLastPriority(true);
    EXPECT_EQ(off->dsp_bs2b(), 0u);
    EXPECT_EQ(off->fx_bs2b_priority(), -10);
}

TEST(KWDSPBs2bTest, ReleaseTakesTheFilterOffAndOutlivingTheChannelIsHarmless) {
    const Clip clip = leftTone(0.3);
    kw::test::fx::DecodingMixer mixer(clip);
    auto crossfeed = KWDSPBs2b::initWithChannel(mixer.handle());
    crossfeed->setBS2BPreset(2);
    const size_t half = clip.frames() / 2;
    const std::vector<float> head = mixer.take(half);
    // Releasing the unit takes its DSP off, so the next frame rendered is the clip itself, byte
    // for byte.
    crossfeed.reset();
    const std::vector<float> tail = mixer.take(clip.frames() - half);
    ASSERT_EQ(tail.size(), clip.samples.size() - 2 * half);
    EXPECT_EQ(0, std::memcmp(tail.data(), clip.samples.data() + 2 * half, tail.size() * sizeof(float)));

    auto orphan = KWDSPBs2b::initWithChannel(mixer.handle());
    orphan->setBS2BPreset(1);
    mixer.free();
    // The unit still holds a handle from the freed channel here. There is nothing to compare: the
    // setter and the release pass by completing.
    orphan->setBS2BPreset(3);
    orphan.reset();
}

}  // namespace
