// Mixer streams: what comes out of a mixer (matrices, downmix, source volume and pan, its own
// rate), joins made from syncs (gapless from the mixer's END, cross-fade from a position),
// positions and seeks through the mixer, stalls of a slow source, and the calls' errors.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/audio/mix/resampler.h"
#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

constexpr DWORD kDecode = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
constexpr DWORD kPlayToEnd = DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_MIXER_END);
constexpr DWORD kJoin = DWORD(BASS_MIXER_CHAN_NORAMPIN) | DWORD(BASS_MIXER_CHAN_DOWNMIX);  // as the engine adds

// A WAV whose every channel holds one constant value.
std::string levelsFile(const std::vector<float>& levels, unsigned rate, size_t frames) {
    std::string path =
        (scratchDir() / ("kw-mixer-levels-" + std::to_string(getpid()) + "-" + std::to_string(levels.size()) + ".wav"))
            .string();
    std::vector<float> s(frames * levels.size());
    for (size_t i = 0; i < s.size(); i++) s[i] = levels[i % levels.size()];
    writeWav(path, rate, unsigned(levels.size()), s);
    return path;
}

std::vector<float> decodeFile(const std::string& path) {
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    std::vector<float> s = readAll(ch);
    BASS_StreamFree(ch);
    return s;
}

// The whole of a signal resampled in one go, as the reference for a resampled source.
std::vector<float> resampled(const std::vector<float>& in, unsigned chans, double from, double to) {
    auto r = kw::audio::Resampler::create(chans, from, to, 1);
    std::vector<float> out(size_t(kw::audio::Resampler::outputLength(int64_t(in.size() / chans), from, to) + 16) *
                           chans);
    auto res = r->process(in.data(), in.size() / chans, out.data(), out.size() / chans);
    size_t made = res.produced;
    while (size_t n = r->drain(out.data() + made * chans, out.size() / chans - made)) made += n;
    out.resize(made * chans);
    return out;
}

class Mixer : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetDevice(0);
    }
};

// ---- What comes out -------------------------------------------------------------------------

struct Mapping {
    const char* name;
    std::vector<float> source;  // per source channel, a constant level
    DWORD mixerChans;
    std::vector<float> matrix;  // empty: none
    float volume, pan;
    std::vector<float> expected;  // per mixer channel
};

TEST_F(Mixer, MapsSourceChannelsThroughMatrixOrDownmixWithVolumeAndPan) {
    const float c3 = float(M_SQRT1_2), norm = 1 + 2 * c3;
    const Mapping cases[] = {
        {"stereo through a 2x2 swap", {0.1f, 0.2f}, 2, {0, 1, 1, 0}, 1, 0, {0.2f, 0.1f}},
        {"mono through 6x1", {0.5f}, 6, {1, 0, 0.5f, 0, 0, 1}, 1, 0, {0.5f, 0, 0.25f, 0, 0, 0.5f}},
        {"5.1 folded to stereo",
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
         2,
         {},
         1,
         0,
         {(0.1f + c3 * 0.3f + c3 * 0.5f) / norm, (0.2f + c3 * 0.3f + c3 * 0.6f) / norm}},
        {"5.0 folded to stereo",
         {0.1f, 0.2f, 0.3f, 0.5f, 0.6f},
         2,
         {},
         1,
         0,
         {(0.1f + c3 * 0.3f + c3 * 0.5f) / norm, (0.2f + c3 * 0.3f + c3 * 0.6f) / norm}},
        {"mono to both sides", {0.5f}, 2, {}, 1, 0, {0.5f, 0.5f}},
        {"stereo to mono", {0.1f, 0.3f}, 1, {}, 1, 0, {0.2f}},
        {"source volume and pan", {0.4f, 0.4f}, 2, {}, 0.5f, 0.5f, {0.1f, 0.2f}},
        {"pan leaves the centre of 5.1 alone", {0.4f}, 6, {1, 1, 1, 0, 0, 0}, 1, -1, {0.4f, 0, 0.4f, 0, 0, 0}},
    };
    for (const Mapping& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD mixer = BASS_Mixer_StreamCreate(48000, c.mixerChans, kDecode | BASS_MIXER_END);
        ASSERT_NE(mixer, 0u);
        DWORD src = BASS_StreamCreateFile(FALSE, levelsFile(c.source, 48000, 4800).c_str(), 0, 0, kDecode);
        ASSERT_NE(src, 0u);
        BASS_ChannelSetAttribute(src, BASS_ATTRIB_VOL, c.volume);
        BASS_ChannelSetAttribute(src, BASS_ATTRIB_PAN, c.pan);
        DWORD flags = DWORD(BASS_MIXER_CHAN_NORAMPIN) | DWORD(BASS_MIXER_CHAN_DOWNMIX) |
                      (c.matrix.empty() ? 0u : DWORD(BASS_MIXER_CHAN_MATRIX));
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, flags));
        if (!c.matrix.empty()) {
            ASSERT_TRUE(BASS_Mixer_ChannelSetMatrix(src, c.matrix.data()));
        }
        std::vector<float> out = readAll(mixer);
        ASSERT_EQ(out.size(), size_t(4800) * c.mixerChans) << "the source's length, then the mixer ends";
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_NEAR(out[i], c.expected[i % c.mixerChans], 1e-6) << "frame " << i / c.mixerChans;
        BASS_StreamFree(src);
        BASS_StreamFree(mixer);
    }
}

TEST_F(Mixer, RampsASourceInUnlessAskedNotTo) {
    for (DWORD flags : {DWORD(0), DWORD(BASS_MIXER_CHAN_NORAMPIN)}) {
        DWORD mixer = BASS_Mixer_StreamCreate(48000, 1, kDecode);
        DWORD src = BASS_StreamCreateFile(FALSE, levelsFile({0.5f}, 48000, 4800).c_str(), 0, 0, kDecode);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, flags));
        std::vector<float> out = readFrames(mixer, 480);
        ASSERT_EQ(out.size(), 480u);
        if (flags) {
            EXPECT_EQ(out[0], 0.5f);
        } else {
            EXPECT_EQ(out[0], 0.0f);
            EXPECT_LT(out[20], out[40]) << "rising";
        }
        EXPECT_EQ(out[479], 0.5f);
        BASS_StreamFree(src);
        BASS_StreamFree(mixer);
    }
}

TEST_F(Mixer, ResamplesSourcesToTheMixerRateAndToItsFrequencyAttribute) {
    // A 44.1 kHz half second into a mixer at 48 kHz, then the same into a 44.1 kHz mixer whose
    // frequency attribute is 48 kHz: both give exactly 24000 frames of the same tone.
    for (bool attribute : {false, true}) {
        SCOPED_TRACE(attribute ? "frequency attribute" : "mixer rate");
        DWORD mixer = BASS_Mixer_StreamCreate(attribute ? 44100 : 48000, 1, kDecode | BASS_MIXER_END);
        if (attribute) {
            ASSERT_TRUE(BASS_ChannelSetAttribute(mixer, BASS_ATTRIB_FREQ, 48000));
        }
        DWORD src = BASS_StreamCreateFile(FALSE, toneFile(1000, 44100, 0.5, 0.5f).c_str(), 0, 0, kDecode);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
        std::vector<float> out = readAll(mixer, 1000);
        ASSERT_EQ(out.size(), 24000u);
        double worst = 0;
        for (size_t i = 2400; i < 21600; i++)
            worst = std::max(worst, std::fabs(out[i] - 0.5 * std::sin(2 * M_PI * 1000 * double(i) / 48000)));
        EXPECT_LT(worst, 0.01) << "the tone in time and at its level";
        BASS_StreamFree(src);
        BASS_StreamFree(mixer);
    }
}

TEST_F(Mixer, ASourceTakenOutOrFreedByItsOwnMixTimeSyncStopsAtThatFrame) {
    const std::string path = toneFile(440, 44100, 0.5, 0.25f, 2);
    const std::vector<float> whole = decodeFile(path);
    for (bool freeIt : {false, true}) {
        SCOPED_TRACE(freeIt ? "freed" : "removed");
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kDecode | BASS_MIXER_END);
        DWORD src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, kJoin));
        static bool byFree;
        byFree = freeIt;
        BASS_Mixer_ChannelSetSync(
            src, DWORD(BASS_SYNC_POS) | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(src, 0.25),
            [](HSYNC, DWORD c, DWORD, void*) {
                EXPECT_TRUE(byFree ? BASS_StreamFree(c) : BASS_Mixer_ChannelRemove(c));
            },
            nullptr);
        std::vector<float> out = readAll(mixer, 4096);
        ASSERT_EQ(out.size(), size_t(11025 * 2)) << "up to the sync's frame, then the mixer ends";
        EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin()));
        EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
        BASS_StreamFree(src);
        BASS_StreamFree(mixer);
    }
}

// A source added waiting (PAUSE) and let in by a mix-time sync: at the mixer's end (a gapless
// join) or at a position of the playing source (a cross-fade), also when it sits before that
// source in the mixer. Read from a decoding mixer, so every sync fires at its exact frame.
struct LetIn {
    DWORD waiting = 0;
    std::atomic<int> endsOfWaiting{0};
    QWORD waitingAtItsEnd = 0;  // where B was when its END sync fired
};

TEST_F(Mixer, AWaitingSourceIsNotMixedUntilASyncLetsItInAtThatFrame) {
    const std::string pathA = toneFile(440, 44100, 0.5, 0.25f, 2), pathB = toneFile(660, 44100, 0.5, 0.25f, 2);
    const std::vector<float> a = decodeFile(pathA), b = decodeFile(pathB);
    const size_t fade = 4410;  // 0.1 s
    struct Case {
        const char* name;
        bool atEnd;       // let in by the mixer's END sync, else by a position of A
        bool waitsFirst;  // B is in the mixer before A
    } cases[] = {{"at the mixer's end", true, false},
                 {"at a position of the playing source", false, false},
                 {"at a position, B listed before A", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kDecode | BASS_MIXER_END);
        DWORD srcA = BASS_StreamCreateFile(FALSE, pathA.c_str(), 0, 0, kDecode);
        LetIn letIn;
        letIn.waiting = BASS_StreamCreateFile(FALSE, pathB.c_str(), 0, 0, kDecode);
        const DWORD waiting = kJoin | BASS_MIXER_CHAN_PAUSE;
        if (c.waitsFirst) {
            ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, letIn.waiting, waiting));
        }
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, srcA, kJoin));
        if (!c.waitsFirst) {
            ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, letIn.waiting, waiting));
        }
        EXPECT_EQ(BASS_Mixer_ChannelFlags(letIn.waiting, 0, 0), waiting);
        auto letInProc = [](HSYNC, DWORD, DWORD, void* user) {
            auto* l = static_cast<LetIn*>(user);
            EXPECT_EQ(BASS_Mixer_ChannelFlags(l->waiting, 0, BASS_MIXER_CHAN_PAUSE), kJoin);
        };
        if (c.atEnd) {
            BASS_ChannelSetSync(mixer, DWORD(BASS_SYNC_END) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0, letInProc,
                                &letIn);
        } else {
            QWORD at = BASS_ChannelGetLength(srcA, BASS_POS_BYTE) - BASS_ChannelSeconds2Bytes(srcA, 0.1);
            ASSERT_NE(BASS_Mixer_ChannelSetSync(srcA, DWORD(BASS_SYNC_POS) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, at,
                                                letInProc, &letIn),
                      0u);
        }
        // B's own END sync on the mixer, armed while it waits (after the one that lets it in,
        // as a next track's is): it is for B's end, not for A's.
        BASS_ChannelSetSync(
            mixer, DWORD(BASS_SYNC_END) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0,
            [](HSYNC, DWORD, DWORD, void* user) {
                auto* l = static_cast<LetIn*>(user);
                l->endsOfWaiting++;
                l->waitingAtItsEnd = BASS_ChannelGetPosition(l->waiting, BASS_POS_BYTE);
            },
            &letIn);
        std::vector<float> out = readAll(mixer, 4096);
        const size_t join = c.atEnd ? a.size() : a.size() - fade * 2;
        ASSERT_EQ(out.size(), join + b.size()) << "A, then B from the join on, then the mixer ends";
        for (size_t i = 0; i < join; i++) ASSERT_EQ(out[i], i < a.size() ? a[i] : 0.0f) << "before the join, " << i;
        for (size_t i = join; i < out.size(); i++)
            ASSERT_EQ(out[i], (i < a.size() ? a[i] : 0.0f) + b[i - join]) << "from the join on, " << i;
        EXPECT_EQ(letIn.endsOfWaiting.load(), 1) << "B's END sync fired once";
        EXPECT_EQ(letIn.waitingAtItsEnd, BASS_ChannelGetLength(letIn.waiting, BASS_POS_BYTE)) << "at B's end";
        BASS_StreamFree(srcA);
        BASS_StreamFree(letIn.waiting);
        BASS_StreamFree(mixer);
    }
}

TEST_F(Mixer, AMixerWithOnlyAWaitingSourceEndsAndTheSourceStaysAtItsStart) {
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kDecode | BASS_MIXER_END);
    DWORD src = BASS_StreamCreateFile(FALSE, toneFile(440, 44100, 0.5, 0.25f, 2).c_str(), 0, 0, kDecode);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, kJoin | BASS_MIXER_CHAN_PAUSE));
    EXPECT_TRUE(readAll(mixer).empty());
    EXPECT_EQ(BASS_ChannelGetPosition(src, BASS_POS_BYTE), 0u);
    // Let in from outside a pass: it plays from its start.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(src, 0, BASS_MIXER_CHAN_PAUSE), kJoin);
    EXPECT_EQ(readAll(mixer).size(), size_t(22050 * 2));
    // Not in a mixer any more.
    ASSERT_TRUE(BASS_Mixer_ChannelRemove(src));
    EXPECT_EQ(BASS_Mixer_ChannelFlags(src, 0, BASS_MIXER_CHAN_PAUSE), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    BASS_StreamFree(src);
    BASS_StreamFree(mixer);
}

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
        std::vector<float> out = readOutput();
        // Sines start at zero: the sound begins one frame before the first sample that is not.
        size_t start = 0;
        while (start < out.size() && out[start] == 0 && out[start + 1] == 0) start += 2;
        start = start >= 2 ? start - 2 : 0;
        return std::vector<float>(out.begin() + std::ptrdiff_t(start), out.end());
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

// ---- Positions ------------------------------------------------------------------------------

TEST_F(Mixer, ASeekThroughTheMixerGivesTheSamplesAtTheTarget) {
    const std::string path = fixture("ramp-44k-2ch.flac");
    std::vector<float> whole = decodeFile(path);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kDecode | BASS_MIXER_END);
    DWORD src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_EQ(readFrames(mixer, 44100).size(), 44100u);
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), BASS_ChannelSeconds2Bytes(src, 0.5));
    const QWORD target = BASS_ChannelSeconds2Bytes(src, 2.5);
    ASSERT_TRUE(BASS_Mixer_ChannelSetPosition(src, target, BASS_POS_BYTE));
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), target);
    std::vector<float> after = readFrames(mixer, 8820);
    ASSERT_EQ(after.size(), 8820u);
    const size_t from = size_t(target / sizeof(float));
    for (size_t i = 0; i < after.size(); i++) ASSERT_EQ(after[i], whole[from + i]) << "sample " << i;
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), target + 8820 * sizeof(float));
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_DECODE), target + 8820 * sizeof(float));
    EXPECT_FALSE(BASS_Mixer_ChannelSetPosition(src, QWORD(whole.size() + 2) * sizeof(float), BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    BASS_StreamFree(src);
    BASS_StreamFree(mixer);
}

class MixerPlaying : public ::testing::Test {
protected:
    void init(DWORD bufferMs) {
        initLibrary();
        BASS_SetConfig(BASS_CONFIG_BUFFER, bufferMs);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
        ASSERT_TRUE(BASS_Init(int(deviceNamed("Null Output")), 44100, 0, nullptr, nullptr));
        for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
    }
    void TearDown() override {
        BASS_Free();
        BASS_SetDevice(0);
    }
};

TEST_F(MixerPlaying, TheHeardPositionOfASourceLagsItsDecodeByTheBuffer) {
    init(300);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
    DWORD src = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, kDecode);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
    // Both read from a mix-time sync at 1 s, where the mixing is held, so they belong together.
    static std::atomic<double> heard{-1}, decoded{-1};
    BASS_Mixer_ChannelSetSync(
        src, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(src, 1.0),
        [](HSYNC, DWORD c, DWORD, void*) {
            heard = BASS_ChannelBytes2Seconds(c, BASS_Mixer_ChannelGetPosition(c, BASS_POS_BYTE));
            decoded = BASS_ChannelBytes2Seconds(c, BASS_Mixer_ChannelGetPosition(c, BASS_POS_DECODE));
        },
        nullptr);
    // The start and end as heard, on the sync thread.
    static std::atomic<int> starts{0}, ends{0};
    BASS_Mixer_ChannelSetSync(
        src, BASS_SYNC_POS | BASS_SYNC_ONETIME, 0, [](HSYNC, DWORD, DWORD, void*) { starts++; }, nullptr);
    BASS_Mixer_ChannelSetSync(
        src, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, [](HSYNC, DWORD, DWORD, void*) { ends++; }, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    EXPECT_DOUBLE_EQ(decoded, 1.0);
    EXPECT_NEAR(decoded - heard, 0.3 + kClockDeviceBuffer, 0.021) << "the buffers behind, to within an update period";
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), BASS_ChannelGetLength(src, BASS_POS_BYTE));
    ASSERT_TRUE(waitFor([&] { return ends.load() == 1; }));
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(MixerPlaying, AfterASeekThroughTheMixerTheTargetIsHeardAtOnceThenOnwards) {
    init(300);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
    DWORD src = BASS_StreamCreateFile(FALSE, fixture("ramp-44k-2ch.flac").c_str(), 0, 0, kDecode);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, kJoin));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    const QWORD half = BASS_ChannelSeconds2Bytes(src, 0.5), target = BASS_ChannelSeconds2Bytes(src, 2.5);
    ASSERT_TRUE(waitFor([&] { return BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE) >= half; }));
    // The engine's seek: stop, move the source, flush the mixer, play on.
    ASSERT_TRUE(BASS_ChannelStop(mixer));
    ASSERT_TRUE(BASS_Mixer_ChannelSetPosition(src, target, BASS_POS_BYTE));
    BASS_ChannelLock(mixer, TRUE);
    ASSERT_TRUE(BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE));
    BASS_ChannelLock(mixer, FALSE);
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), target);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    QWORD last = target;
    while (BASS_ChannelIsActive(mixer) != BASS_ACTIVE_STOPPED) {
        QWORD now = BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE);
        ASSERT_GE(now, last) << "never back before the target";
        last = now;
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), BASS_ChannelGetLength(src, BASS_POS_BYTE));
}

struct SlowFile {
    FILE* f = nullptr;
    std::atomic<long> pauseAt{-1};
};

const BASS_FILEPROCS kSlowProcs = {
    [](void*) {},
    [](void*) -> QWORD { return 0; },  // no size: read once, in order, so a slow read stalls
    [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* s = static_cast<SlowFile*>(u);
        if (s->pauseAt >= 0 && ftell(s->f) >= s->pauseAt) {
            s->pauseAt = -1;
            std::this_thread::sleep_for(milliseconds(400));
        }
        return DWORD(fread(buffer, 1, std::min<DWORD>(length, 16384), s->f));
    },
    [](QWORD offset, void* u) -> BOOL { return fseek(static_cast<SlowFile*>(u)->f, long(offset), SEEK_SET) == 0; },
};

TEST_F(MixerPlaying, ASlowSourceStallsTheMixerThenItResumes) {
    init(100);
    // A buffer shorter than the slow read's pause, which then runs the source dry.
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    SlowFile slow;
    slow.f = fopen(fixture("tone-44k-2ch.s16.wav").c_str(), "rb");
    ASSERT_NE(slow.f, nullptr);
    slow.pauseAt = 200000;
    DWORD src = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kDecode, &kSlowProcs, &slow);
    ASSERT_NE(src, 0u);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kPlayToEnd);
    static std::mutex mutex;
    static std::vector<DWORD> reports;
    reports.clear();
    BASS_ChannelSetSync(
        mixer, BASS_SYNC_STALL, 0,
        [](HSYNC, DWORD, DWORD data, void*) {
            std::lock_guard lock(mutex);
            reports.push_back(data);
        },
        nullptr);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STALLED; }));
    ASSERT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return reports.size() >= 2 && reports.size() % 2 == 0;
    }));
    std::lock_guard lock(mutex);
    // Each stall reported once, then its end once (a loaded machine may add stalls of its own).
    for (size_t i = 0; i < reports.size(); i++) EXPECT_EQ(reports[i], DWORD(i % 2)) << "report " << i;
    BASS_StreamFree(src);
    fclose(slow.f);
}

// A file read through procedures whose read is held up on demand, beside a constant source in
// a playing mixer.
struct HeldFile {
    FILE* f = nullptr;
    std::atomic<bool> hold{false};
    std::atomic<int> waiting{0};  // reads held up now
};

const BASS_FILEPROCS kHeldProcs = {
    [](void*) {},
    [](void* u) -> QWORD {
        FILE* f = static_cast<HeldFile*>(u)->f;
        long at = ftell(f);
        fseek(f, 0, SEEK_END);
        long size = ftell(f);
        fseek(f, at, SEEK_SET);
        return QWORD(size);
    },
    [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* h = static_cast<HeldFile*>(u);
        if (h->hold) {
            h->waiting++;
            auto end = steady_clock::now() + seconds(60);  // never for ever, should the test fail
            while (h->hold && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
            h->waiting--;
        }
        return DWORD(fread(buffer, 1, std::min<DWORD>(length, 16384), h->f));
    },
    [](QWORD offset, void* u) -> BOOL { return fseek(static_cast<HeldFile*>(u)->f, long(offset), SEEK_SET) == 0; },
};

// While the file's read is held up (the window it keeps ran out, or a seek far away needs the
// file read again), the mixing thread goes on: the other source is heard without a gap, the
// held stream stalls, its state is answered at once on another thread, and it resumes once
// the read returns.
TEST_F(MixerPlaying, AUserFileWhoseReadIsHeldUpNeverHoldsUpTheMixer) {
    init(100);
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 65536);
    constexpr int64_t kSteadyFrames = 44100 * 60;
    const std::string level = levelsFile({0.25f, 0.25f}, 44100, size_t(kSteadyFrames));
    for (bool seek : {false, true}) {
        SCOPED_TRACE(seek ? "a seek far away" : "the window runs out");
        HeldFile file;
        file.f = fopen(fixture("long-44k-2ch.flac").c_str(), "rb");
        ASSERT_NE(file.f, nullptr);
        DWORD held = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kDecode, &kHeldProcs, &file);
        ASSERT_NE(held, 0u) << BASS_ErrorGetCode();
        // Only the constant source is heard: every frame of the mix is its level.
        BASS_ChannelSetAttribute(held, BASS_ATTRIB_VOL, 0);
        DWORD steady = BASS_StreamCreateFile(FALSE, level.c_str(), 0, 0, kDecode);
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, held, BASS_MIXER_CHAN_NORAMPIN));
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, steady, BASS_MIXER_CHAN_NORAMPIN));
        static std::atomic<int64_t> mixed{0}, off{0};
        mixed = off = 0;
        BASS_ChannelSetDSP(
            mixer,
            [](HDSP, DWORD, void* buffer, DWORD length, void*) {
                const float* s = static_cast<const float*>(buffer);
                const int64_t frames = length / (2 * sizeof(float)), first = mixed.load();
                int64_t wrong = 0;
                for (int64_t i = 0; i < frames && first + i < kSteadyFrames; i++)
                    wrong += (s[2 * i] != 0.25f) + (s[2 * i + 1] != 0.25f);
                off += wrong;
                mixed += frames;
                // The unpaced clock held to about twenty times real time, so that the constant
                // source lasts through the test.
                std::this_thread::sleep_for(microseconds(frames * 1000000 / 44100 / 20));
            },
            nullptr, 0);
        // Each stall reported once, then its end (a loaded machine may add stalls of its own).
        static std::atomic<int> stalls{0}, resumes{0};
        stalls = resumes = 0;
        BASS_ChannelSetSync(
            held, BASS_SYNC_STALL, 0, [](HSYNC, DWORD, DWORD data, void*) { (data ? resumes : stalls)++; }, nullptr);
        ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        ASSERT_TRUE(waitFor([&] { return mixed.load() >= 44100; }));

        file.hold = true;
        const QWORD far = BASS_ChannelSeconds2Bytes(held, 40.0);
        if (seek) {
            auto moved =
                std::async(std::launch::async, [&] { return BASS_Mixer_ChannelSetPosition(held, far, BASS_POS_BYTE); });
            if (moved.wait_for(seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "the seek waits for the held read";
                file.hold = false;
            }
            EXPECT_TRUE(moved.get());
        }
        EXPECT_TRUE(waitFor([&] { return file.waiting.load() > 0; })) << "the read is held up";
        EXPECT_TRUE(waitFor([&] {
            auto state = std::async(std::launch::async, [&] { return BASS_ChannelIsActive(held); });
            if (state.wait_for(seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "the state waits for the held read";
                file.hold = false;
            }
            return state.get() == BASS_ACTIVE_STALLED;
        }));
        // Three seconds mixed while the read is held up, none of it short of the other source.
        const int64_t before = mixed.load();
        EXPECT_TRUE(waitFor([&] { return mixed.load() >= before + 3 * 44100; }))
            << "the mixing waits for the held read";
        EXPECT_TRUE(file.hold.load());
        EXPECT_TRUE(waitFor([&] { return stalls.load() >= 1; })) << "the stall is reported";

        file.hold = false;
        EXPECT_TRUE(waitFor(
            [&] { return resumes.load() == stalls.load() && BASS_ChannelIsActive(held) == BASS_ACTIVE_PLAYING; }));
        const QWORD resumedAt = BASS_Mixer_ChannelGetPosition(held, BASS_POS_BYTE);
        EXPECT_TRUE(waitFor([&] {
            return BASS_Mixer_ChannelGetPosition(held, BASS_POS_BYTE) >=
                   resumedAt + BASS_ChannelSeconds2Bytes(held, 1.0);
        }));
        if (seek) {
            EXPECT_GE(BASS_Mixer_ChannelGetPosition(held, BASS_POS_BYTE), far);
        }
        EXPECT_EQ(off.load(), 0) << "the other source was not heard throughout";
        BASS_StreamFree(mixer);
        BASS_StreamFree(held);
        BASS_StreamFree(steady);
        fclose(file.f);
    }
}

// ---- Calls ----------------------------------------------------------------------------------

TEST_F(Mixer, SourcesJoinOneMixerAtATimeAndLeaveWithTheirMixerSyncs) {
    DWORD m1 = BASS_Mixer_StreamCreate(44100, 2, kDecode), m2 = BASS_Mixer_StreamCreate(44100, 2, kDecode);
    const std::string path = toneFile(440, 44100, 0.5, 0.25f, 2);
    DWORD src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    DWORD playing = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    struct Call {
        const char* name;
        std::function<BOOL()> call;
        int error;
    };
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
    const Call calls[] = {
        {"add", [&] { return BASS_Mixer_StreamAddChannel(m1, src, 0); }, BASS_OK},
        {"add again", [&] { return BASS_Mixer_StreamAddChannel(m2, src, 0); }, BASS_ERROR_ALREADY},
        {"a playing stream", [&] { return BASS_Mixer_StreamAddChannel(m1, playing, 0); }, BASS_ERROR_DECODE},
        {"a mixer into itself", [&] { return BASS_Mixer_StreamAddChannel(m1, m1, 0); }, BASS_ERROR_ILLPARAM},
        {"not a mixer", [&] { return BASS_Mixer_StreamAddChannel(src, m2, 0); }, BASS_ERROR_HANDLE},
        {"m2 into m1", [&] { return BASS_Mixer_StreamAddChannel(m1, m2, 0); }, BASS_OK},
        {"m1 into m2: a loop", [&] { return BASS_Mixer_StreamAddChannel(m2, m1, 0); }, BASS_ERROR_ILLPARAM},
        {"a channel sync is not a mixer sync",
         [&] {
             return BASS_Mixer_ChannelRemoveSync(
                 src, BASS_ChannelSetSync(
                          src, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr));
         },
         BASS_ERROR_HANDLE},
        {"no matrix", [&] { return BASS_Mixer_ChannelSetMatrix(src, nullptr); }, BASS_ERROR_ILLPARAM},
        {"bad format", [&] { return BOOL(BASS_Mixer_StreamCreate(44100, 0, kDecode) != 0); }, BASS_ERROR_FORMAT},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bool(c.call()), c.error == BASS_OK);
        EXPECT_EQ(BASS_ErrorGetCode(), c.error);
    }
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), m1);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(m2), m1);

    static std::atomic<int> fired{0};
    HSYNC kept = BASS_Mixer_ChannelSetSync(
        src, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, [](HSYNC, DWORD, DWORD, void*) { fired++; }, nullptr);
    ASSERT_NE(kept, 0u);
    ASSERT_TRUE(BASS_Mixer_ChannelRemove(src));
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
    EXPECT_FALSE(BASS_Mixer_ChannelRemove(src));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_Mixer_ChannelRemoveSync(src, kept)) << "went with the mixer";
    // In the other mixer, the removed sync does not fire at its end.
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(m2, src, 0));
    BASS_Mixer_ChannelRemove(m2);
    std::vector<float> fromM2 = readFrames(m2, 44100 * 2);
    EXPECT_EQ(fromM2.size(), size_t(44100 * 2)) << "no END flag: silence after the source";
    EXPECT_EQ(fired.load(), 0);
    // A freed source leaves its mixer.
    BASS_StreamFree(src);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    for (DWORD h : {m1, m2, playing}) BASS_StreamFree(h);
}

}  // namespace
