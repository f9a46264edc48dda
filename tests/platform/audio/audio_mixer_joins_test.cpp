// Joins made from a mixer's syncs, as heard on the file output: gapless from the mixer's END,
// a cross-fade from a position, and sources added around the mixer's end.
#include "tests/platform/audio/audio_mixer_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

// ---- Joins made from syncs, as heard on the file output --------------------------------------

class MixerOutput : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
        BASS_SetConfig(BASS_CONFIG_BUFFER, 300);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
        ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
        for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
    }
    void TearDown() override {
        BASS_Free();
        BASS_SetDevice(0);
    }

    // Plays the mixer to its end and answers what was heard from its first sound on.
    std::vector<float> playToEnd(DWORD mixer) {
        EXPECT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
        BASS_Free();
        return fromTheFirstSound(readOutput());
    }
};

struct Next {
    DWORD mixer, next;
    bool flush;
    std::atomic<int> endsOfNext{0};  // calls of the END sync armed for the next source
};

void attachNextAtEnd(HSYNC, DWORD, DWORD, void* user) {
    auto* n = static_cast<Next*>(user);
    BASS_ChannelLock(n->mixer, TRUE);
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(n->mixer, n->next, kJoin));
    // As the engine does: the next source's own gapless END sync, armed from inside this one.
    // It belongs to the next end of the mixer, not to this one.
    BASS_ChannelSetSync(
        n->mixer, DWORD(BASS_SYNC_END) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0,
        [](HSYNC, DWORD, DWORD, void* u) {
            auto* next = static_cast<Next*>(u);
            EXPECT_EQ(BASS_ChannelIsActive(next->next), DWORD(BASS_ACTIVE_STOPPED)) << "at its end";
            next->endsOfNext++;
        },
        n);
    if (n->flush) {
        EXPECT_TRUE(BASS_ChannelSetPosition(n->mixer, 0, BASS_POS_BYTE));
    }
    BASS_ChannelLock(n->mixer, FALSE);
}

TEST_F(MixerOutput, GaplessFromTheMixersEndSyncPlaysAThenBWithNothingBetween) {
    struct Case {
        const char* name;
        unsigned rateB;
        bool flush;
    } cases[] = {
        {"same rate", 44100, false}, {"B resampled", 48000, false}, {"buffer flushed in the sync", 44100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
        BASS_Free();
        ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
        std::string pathA = toneFile(440, 44100, 0.5, 0.25f, 2), pathB = toneFile(660, c.rateB, 0.5, 0.25f, 2);
        std::vector<float> a = decodeFile(pathA), b = decodeFile(pathB);
        if (c.rateB != 44100) b = resampled(b, 2, c.rateB, 44100);
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
        DWORD srcA = BASS_StreamCreateFile(FALSE, pathA.c_str(), 0, 0, kDecode);
        Next next{mixer, BASS_StreamCreateFile(FALSE, pathB.c_str(), 0, 0, kDecode), c.flush};
        ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, srcA, kJoin, 0, 0));
        ASSERT_NE(BASS_ChannelSetSync(mixer, DWORD(BASS_SYNC_END) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0,
                                      attachNextAtEnd, &next),
                  0u);
        std::vector<float> out = playToEnd(mixer);
        ASSERT_GE(out.size(), a.size() + b.size());
        for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(out[i], a[i]) << "A at sample " << i;
        for (size_t i = 0; i < b.size(); i++) ASSERT_NEAR(out[a.size() + i], b[i], 1e-6) << "B at sample " << i;
        for (size_t i = a.size() + b.size(); i < out.size(); i++) ASSERT_EQ(out[i], 0.0f) << "silence after B";
        EXPECT_EQ(next.endsOfNext.load(), 1);
    }
}

TEST_F(MixerOutput, CrossFadeFromAPositionSyncSumsBothOverExactlyTheFade) {
    std::string pathA = toneFile(440, 44100, 0.5, 0.25f, 2), pathB = toneFile(660, 44100, 0.5, 0.25f, 2);
    std::vector<float> a = decodeFile(pathA), b = decodeFile(pathB);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
    DWORD srcA = BASS_StreamCreateFile(FALSE, pathA.c_str(), 0, 0, kDecode);
    Next next{mixer, BASS_StreamCreateFile(FALSE, pathB.c_str(), 0, 0, kDecode), false};
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, srcA, kJoin));
    const size_t fade = 4410;  // 0.1 s
    QWORD at = BASS_ChannelGetLength(srcA, BASS_POS_BYTE) - BASS_ChannelSeconds2Bytes(srcA, 0.1);
    ASSERT_NE(BASS_Mixer_ChannelSetSync(srcA, DWORD(BASS_SYNC_POS) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, at,
                                        attachNextAtEnd, &next),
              0u);
    std::vector<float> out = playToEnd(mixer);
    const size_t join = a.size() - fade * 2;
    ASSERT_GE(out.size(), join + b.size());
    for (size_t i = 0; i < join; i++) ASSERT_EQ(out[i], a[i]) << "A alone at sample " << i;
    for (size_t i = join; i < a.size(); i++) ASSERT_EQ(out[i], a[i] + b[i - join]) << "the sum at sample " << i;
    for (size_t i = a.size(); i < join + b.size(); i++) ASSERT_EQ(out[i], b[i - join]) << "B alone at sample " << i;
    for (size_t i = join + b.size(); i < out.size(); i++) ASSERT_EQ(out[i], 0.0f);
}

// A mixer that ended with its last source (BASS_MIXER_END) and is given a new one: until that
// end is heard the mixer still plays, and the new source follows what it had buffered; once the
// end is heard the mixer has stopped, and plays the new source when asked to. Either way both
// are heard whole, one after the other.
TEST_F(MixerOutput, ASourceAddedAfterTheMixersEndIsHeardAfterAllOfTheOneBefore) {
    constexpr float kA = 0.25f, kB = 0.5f;
    constexpr size_t kFramesA = 44100, kFramesB = 22050;
    auto levelFile = [](const char* name, float level, size_t frames) {
        std::string path = (scratchDir() / (std::string("kw-mixer-end-") + name + ".wav")).string();
        writeWav(path, 44100, 2, std::vector<float>(frames * 2, level));
        return path;
    };
    const std::string pathA = levelFile("a", kA, kFramesA), pathB = levelFile("b", kB, kFramesB);
    enum class When { EndMixed, EndMixedThenPaused, EndHeard };
    const struct {
        const char* what;
        When when;
        DWORD stateAfterAdd;
    } cases[] = {
        {"added after the end is mixed, before it is heard", When::EndMixed, BASS_ACTIVE_PLAYING},
        {"paused there, added, then played", When::EndMixedThenPaused, BASS_ACTIVE_PAUSED},
        {"added after the end is heard, then played", When::EndHeard, BASS_ACTIVE_STOPPED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BASS_Free();
        std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
        ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
        DWORD a = BASS_StreamCreateFile(FALSE, pathA.c_str(), 0, 0, kDecode);
        DWORD b = BASS_StreamCreateFile(FALSE, pathB.c_str(), 0, 0, kDecode);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a, kJoin));
        auto hold = std::make_unique<ClockHold>();
        if (c.when != When::EndHeard)
            BASS_ChannelSetSync(mixer, DWORD(BASS_SYNC_END) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0,
                                ClockHold::reach, hold.get());
        ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        if (c.when == When::EndHeard) {
            ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return hold->reached(); }));
            hold->hold();
            ASSERT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING)) << "its end is not heard yet";
            if (c.when == When::EndMixedThenPaused) ASSERT_TRUE(BASS_ChannelPause(mixer));
        }
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b, kJoin));
        EXPECT_EQ(BASS_ChannelIsActive(mixer), c.stateAfterAdd);
        hold->release();
        if (c.when != When::EndMixed) ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
        EXPECT_EQ(BASS_Mixer_ChannelGetPosition(b, BASS_POS_BYTE), BASS_ChannelGetLength(b, BASS_POS_BYTE));
        hold.reset();
        ASSERT_TRUE(BASS_Free());
        const std::vector<float> out = readOutput();
        size_t heardA = 0, heardB = 0, other = 0, lastA = 0, firstB = out.size();
        for (size_t i = 0; i < out.size(); i++) {
            if (out[i] == kA)
                heardA++, lastA = i;
            else if (out[i] == kB)
                heardB++, firstB = std::min(firstB, i);
            else
                other += out[i] != 0;
        }
        EXPECT_EQ(heardA, kFramesA * 2);
        EXPECT_EQ(heardB, kFramesB * 2);
        EXPECT_EQ(other, 0u);
        EXPECT_LT(lastA, firstB) << "the new source after all of the one before";
    }
}

// A mixer started with no sources (BASS_MIXER_END) ends at once; a source added around that
// end obeys the same rule: before the end is heard the mixer still plays and plays the source;
// once heard it has stopped, and plays the source when asked to. The source is heard whole.
TEST_F(MixerOutput, ASourceAddedAroundTheEndOfAMixerStartedEmptyIsHeard) {
    constexpr float kB = 0.5f;
    constexpr size_t kFramesB = 22050;
    const std::string pathB = (scratchDir() / "kw-mixer-empty-b.wav").string();
    writeWav(pathB, 44100, 2, std::vector<float>(kFramesB * 2, kB));
    enum class When { AtOnce, EndMixed, EndMixedThenPaused, EndHeard };
    const struct {
        const char* what;
        When when;
    } cases[] = {
        {"added at once after the start", When::AtOnce},
        {"added after the end is mixed, before it is heard", When::EndMixed},
        {"paused there, added, then played", When::EndMixedThenPaused},
        {"added after the end is heard, then played", When::EndHeard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BASS_Free();
        std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
        ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
        // On a device already running: on a fresh one an end met before anything was written
        // is heard at once.
        DWORD running = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT);  // no sources: never ends
        ASSERT_TRUE(BASS_ChannelPlay(running, FALSE));
        ASSERT_TRUE(waitFor([&] { return BASS_ChannelGetPosition(running, BASS_POS_BYTE) > 44100 * 8 / 10; }));
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
        DWORD b = BASS_StreamCreateFile(FALSE, pathB.c_str(), 0, 0, kDecode);
        auto hold = std::make_unique<ClockHold>();
        const bool held = c.when == When::EndMixed || c.when == When::EndMixedThenPaused;
        if (held)
            BASS_ChannelSetSync(mixer, DWORD(BASS_SYNC_END) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0,
                                ClockHold::reach, hold.get());
        ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        DWORD stateAfterAdd = BASS_ACTIVE_PLAYING;
        if (c.when == When::EndHeard) {
            ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
            stateAfterAdd = BASS_ACTIVE_STOPPED;
        } else if (held) {
            ASSERT_TRUE(waitFor([&] { return hold->reached(); }));
            hold->hold();
            ASSERT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING)) << "its end is not heard yet";
            if (c.when == When::EndMixedThenPaused) {
                ASSERT_TRUE(BASS_ChannelPause(mixer));
                stateAfterAdd = BASS_ACTIVE_PAUSED;
            }
        }
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b, kJoin));
        const DWORD state = BASS_ChannelIsActive(mixer);
        if (c.when != When::AtOnce) EXPECT_EQ(state, stateAfterAdd);
        hold->release();
        // As the engine does: a mixer that does not answer playing is started again.
        if (state != BASS_ACTIVE_PLAYING) ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
        EXPECT_EQ(BASS_Mixer_ChannelGetPosition(b, BASS_POS_BYTE), BASS_ChannelGetLength(b, BASS_POS_BYTE));
        hold.reset();
        ASSERT_TRUE(BASS_Free());
        const std::vector<float> out = readOutput();
        size_t heardB = 0, other = 0;
        for (float v : out) {
            if (v == kB)
                heardB++;
            else
                other += v != 0;
        }
        EXPECT_EQ(heardB, kFramesB * 2);
        EXPECT_EQ(other, 0u);
    }
}

}  // namespace
