// Mixer streams: what comes out of a mixer (matrices, downmix, source volume and pan, its own
// rate), sources let in and taken out by syncs, positions and seeks through the mixer, and the
// calls' errors. Joins as heard on the file output and a playing mixer's positions and stalls
// are in audio_mixer_joins_test.cpp and audio_mixer_playing_test.cpp.
#include "tests/platform/audio/audio_mixer_test_util.h"

using namespace kw::test;
using namespace std::chrono;

namespace {

// ---- What comes out -------------------------------------------------------------------------

struct Mapping {
    const char* name;
    std::vector<float> source;  // per source channel, a constant level
    // The mixer's channel count sets the row count of the matrix, and it is also the divisor that
    // tells the channel of an interleaved output sample.
    DWORD mixerChans;
    // One row per mixer channel with one gain per source channel, so six values take a mono source
    // into a 5.1 mixer. Left empty, the mixer's own downmix or upmix is tested.
    std::vector<float> matrix;  // empty: none
    // Set on the source, not on the mixer. Pan 0.5 halves the left side: 0.4 at volume 0.5 is 0.2,
    // so the left gives 0.1 and the right stays at 0.2.
    float volume, pan;
    std::vector<float> expected;  // per mixer channel
};

// Constant levels make the expected output a single value per mixer channel, whatever the frame,
// so a wrong gain shows at once and no alignment is needed.
TEST_F(Mixer, MapsSourceChannelsThroughMatrixOrDownmixWithVolumeAndPan) {
    // Centre and surrounds enter a side at 0.7071, and the sum is divided by 1 + 2 * 0.7071 =
    // 2.4142 so that full-scale channels cannot exceed 1. For the 5.1 case the left is (0.1 +
    // 0.2121 + 0.3536) / 2.4142, about 0.2757. The fourth channel (0.4) has no part in it, which
    // is why 5.0 expects the same result.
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
        // Without the END flag the mixer would go on with silence after its source, and reading it
        // to the end would not stop.
        DWORD mixer = BASS_Mixer_StreamCreate(48000, c.mixerChans, kDecode | BASS_MIXER_END);
        ASSERT_NE(mixer, 0u);
        // The file's name depends only on the process and the channel count, so a later case with
        // as many channels writes over it. The source is freed at the bottom of the loop before
        // that happens. Its rate is the mixer's, which keeps resampling out of the values.
        DWORD src = BASS_StreamCreateFile(FALSE, levelsFile(c.source, 48000, 4800).c_str(), 0, 0, kDecode);
        ASSERT_NE(src, 0u);
        BASS_ChannelSetAttribute(src, BASS_ATTRIB_VOL, c.volume);
        BASS_ChannelSetAttribute(src, BASS_ATTRIB_PAN, c.pan);
        // A ramp would bring the first frames in below their level and fail the comparison, which
        // starts at frame 0.
        DWORD flags = DWORD(BASS_MIXER_CHAN_NORAMPIN) | DWORD(BASS_MIXER_CHAN_DOWNMIX) |
                      (c.matrix.empty() ? 0u : DWORD(BASS_MIXER_CHAN_MATRIX));
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, flags));
        if (!c.matrix.empty()) {
            // The matrix belongs to the source's place in the mixer, so it can be set only after
            // the source was added, and with the MATRIX flag.
            ASSERT_TRUE(BASS_Mixer_ChannelSetMatrix(src, c.matrix.data()));
        }
        std::vector<float> out = readAll(mixer);
        ASSERT_EQ(out.size(), size_t(4800) * c.mixerChans) << "the source's length, then the mixer ends";
        // The small tolerance is for rounding in the gains and the division by the norm. Samples
        // are interleaved, hence the modulo to find the channel.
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
        // 480 mono frames are 10 ms at 48 kHz, and a ramp has to be over within them.
        std::vector<float> out = readFrames(mixer, 480);
        ASSERT_EQ(out.size(), 480u);
        if (flags) {
            EXPECT_EQ(out[0], 0.5f);
        } else {
            // The ramp begins at exact silence. Comparing two samples inside it checks that it
            // climbs without fixing its shape or length.
            EXPECT_EQ(out[0], 0.0f);
            EXPECT_LT(out[20], out[40]) << "rising";
        }
        // With or without a ramp the source must end up at its exact level, not merely near it.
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
            // The attribute replaces the rate given at creation as the rate sources are resampled
            // to, so it is set before anything is read.
            ASSERT_TRUE(BASS_ChannelSetAttribute(mixer, BASS_ATTRIB_FREQ, 48000));
        }
        DWORD src = BASS_StreamCreateFile(FALSE, toneFile(1000, 44100, 0.5, 0.5f).c_str(), 0, 0, kDecode);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
        std::vector<float> out = readAll(mixer, 1000);
        // 22050 source frames * 48000 / 44100 = 24000. The resampler's delay must neither add
        // frames nor cut the tail.
        ASSERT_EQ(out.size(), 24000u);
        double worst = 0;
        // The first and last 2400 frames (50 ms) are left out, as the resampler's filter reaches
        // over the signal's edges there. A shift of one frame would already differ by up to 0.065
        // on this tone, so the limit of 0.01 checks timing as well as level.
        for (size_t i = 2400; i < 21600; i++)
            worst = std::max(worst, std::fabs(out[i] - 0.5 * std::sin(2 * M_PI * 1000 * double(i) / 48000)));
        EXPECT_LT(worst, 0.01) << "the tone in time and at its level";
        BASS_StreamFree(src);
        BASS_StreamFree(mixer);
    }
}

// The callback takes away the very source whose sync is being handled, in the middle of a mixing
// pass. The frames before the sync must still come out, and none after it.
TEST_F(Mixer, ASourceTakenOutOrFreedByItsOwnMixTimeSyncStopsAtThatFrame) {
    const std::string path = toneFile(440, 44100, 0.5, 0.25f, 2);
    const std::vector<float> whole = decodeFile(path);
    for (bool freeIt : {false, true}) {
        SCOPED_TRACE(freeIt ? "freed" : "removed");
        DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kDecode | BASS_MIXER_END);
        DWORD src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, kJoin));
        // A lambda passed as a plain function pointer cannot capture, so the choice goes through a
        // static that is set anew on each pass.
        static bool byFree;
        byFree = freeIt;
        BASS_Mixer_ChannelSetSync(
            src, DWORD(BASS_SYNC_POS) | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(src, 0.25),
            [](HSYNC, DWORD c, DWORD, void*) {
                EXPECT_TRUE(byFree ? BASS_StreamFree(c) : BASS_Mixer_ChannelRemove(c));
            },
            nullptr);
        std::vector<float> out = readAll(mixer, 4096);
        // 0.25 s at 44.1 kHz is frame 11025, of the file's 22050. With its only source gone, the
        // END flag ends the mixer there.
        ASSERT_EQ(out.size(), size_t(11025 * 2)) << "up to the sync's frame, then the mixer ends";
        // Exact equality holds because the rates and channels match and kJoin has no ramp.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin()));
        EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
        // On the pass that freed it in the callback the handle is already gone, so the result of
        // this call is not checked.
        BASS_StreamFree(src);
        BASS_StreamFree(mixer);
    }
}

// A source added waiting (PAUSE) and let in by a mix-time sync: at the mixer's end (a gapless
// join) or at a position of the playing source (a cross-fade), also when it sits before that
// source in the mixer. Read from a decoding mixer, so every sync fires at its exact frame.
struct LetIn {
    DWORD waiting = 0;
    // Counted in the callback and compared with 1 afterwards, so both a missing and a repeated END
    // are noticed.
    std::atomic<int> endsOfWaiting{0};
    QWORD waitingAtItsEnd = 0;  // where B was when its END sync fired
};

TEST_F(Mixer, AWaitingSourceIsNotMixedUntilASyncLetsItInAtThatFrame) {
    const std::string pathA = toneFile(440, 44100, 0.5, 0.25f, 2), pathB = toneFile(660, 44100, 0.5, 0.25f, 2);
    const std::vector<float> a = decodeFile(pathA), b = decodeFile(pathB);
    // In frames, while the vectors hold interleaved stereo samples; it is doubled wherever it
    // meets their sizes.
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
        // The order of adding is the order in the mixer. With B first, A's sync fires when B's
        // turn in the pass may already be over, and B must still start at that frame.
        if (c.waitsFirst) {
            ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, letIn.waiting, waiting));
        }
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, srcA, kJoin));
        if (!c.waitsFirst) {
            ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, letIn.waiting, waiting));
        }
        // A mask of 0 changes nothing and just returns the flags in force.
        EXPECT_EQ(BASS_Mixer_ChannelFlags(letIn.waiting, 0, 0), waiting);
        auto letInProc = [](HSYNC, DWORD, DWORD, void* user) {
            auto* l = static_cast<LetIn*>(user);
            // Flags 0 under the PAUSE mask clears that one bit. The returned value is the new
            // state, so kJoin shows that the other flags were kept.
            EXPECT_EQ(BASS_Mixer_ChannelFlags(l->waiting, 0, BASS_MIXER_CHAN_PAUSE), kJoin);
        };
        if (c.atEnd) {
            // One time only: the mixer ends again after B, and this sync has done its work at A's
            // end.
            BASS_ChannelSetSync(mixer, DWORD(BASS_SYNC_END) | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, 0, letInProc,
                                &letIn);
        } else {
            // A is 22050 frames of 8 bytes, 176400 bytes; less 0.1 s (35280 bytes) the sync is at
            // byte 141120, frame 17640.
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
                // Read inside the callback, since B's own position then tells which end fired: B's
                // length at its end, but 0 if this had come at A's.
                l->waitingAtItsEnd = BASS_ChannelGetPosition(l->waiting, BASS_POS_BYTE);
            },
            &letIn);
        std::vector<float> out = readAll(mixer, 4096);
        // In samples. At A's end the join is 44100 and the output 88200; at the position it is
        // 44100 - 8820 = 35280 and the output 79380.
        const size_t join = c.atEnd ? a.size() : a.size() - fade * 2;
        ASSERT_EQ(out.size(), join + b.size()) << "A, then B from the join on, then the mixer ends";
        for (size_t i = 0; i < join; i++) ASSERT_EQ(out[i], i < a.size() ? a[i] : 0.0f) << "before the join, " << i;
        // Where A and B overlap, the output is their plain sum, as no volume slide is set here. At
        // levels of 0.25 it stays within 0.5.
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
    // A paused source does not hold an END mixer open, so the first read ends with no samples.
    EXPECT_TRUE(readAll(mixer).empty());
    EXPECT_EQ(BASS_ChannelGetPosition(src, BASS_POS_BYTE), 0u);
    // Let in from outside a pass: it plays from its start.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(src, 0, BASS_MIXER_CHAN_PAUSE), kJoin);
    // A mixer that has ended is not finished for good: once the source is let in, the same handle
    // gives its full 22050 stereo frames.
    EXPECT_EQ(readAll(mixer).size(), size_t(22050 * 2));
    // Not in a mixer any more.
    ASSERT_TRUE(BASS_Mixer_ChannelRemove(src));
    // The call returns flags, so failure is all bits set; 0 would be a valid answer.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(src, 0, BASS_MIXER_CHAN_PAUSE), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    BASS_StreamFree(src);
    BASS_StreamFree(mixer);
}

// ---- Positions ------------------------------------------------------------------------------

TEST_F(Mixer, ASeekThroughTheMixerGivesTheSamplesAtTheTarget) {
    const std::string path = fixture("ramp-44k-2ch.flac");
    std::vector<float> whole = decodeFile(path);
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kDecode | BASS_MIXER_END);
    DWORD src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
    // The count is in samples despite the helper's name: 44100 of them are 22050 stereo frames,
    // the 0.5 s expected next.
    ASSERT_EQ(readFrames(mixer, 44100).size(), 44100u);
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), BASS_ChannelSeconds2Bytes(src, 0.5));
    const QWORD target = BASS_ChannelSeconds2Bytes(src, 2.5);
    ASSERT_TRUE(BASS_Mixer_ChannelSetPosition(src, target, BASS_POS_BYTE));
    // The new position is reported at once, before anything has been read from the target.
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), target);
    std::vector<float> after = readFrames(mixer, 8820);
    ASSERT_EQ(after.size(), 8820u);
    // Bytes to an index into the interleaved samples: 2.5 s is frame 110250, byte 882000, sample
    // 220500.
    const size_t from = size_t(target / sizeof(float));
    for (size_t i = 0; i < after.size(); i++) ASSERT_EQ(after[i], whole[from + i]) << "sample " << i;
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_BYTE), target + 8820 * sizeof(float));
    // A decoding mixer has no playback buffer between it and the reader, so the heard and the
    // decoded position agree.
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(src, BASS_POS_DECODE), target + 8820 * sizeof(float));
    // Two samples are one stereo frame, so this asks for the first whole frame past the end.
    EXPECT_FALSE(BASS_Mixer_ChannelSetPosition(src, QWORD(whole.size() + 2) * sizeof(float), BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    BASS_StreamFree(src);
    BASS_StreamFree(mixer);
}

// ---- Calls ----------------------------------------------------------------------------------

TEST_F(Mixer, SourcesJoinOneMixerAtATimeAndLeaveWithTheirMixerSyncs) {
    DWORD m1 = BASS_Mixer_StreamCreate(44100, 2, kDecode), m2 = BASS_Mixer_StreamCreate(44100, 2, kDecode);
    const std::string path = toneFile(440, 44100, 0.5, 0.25f, 2);
    DWORD src = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecode);
    // Made without the DECODE flag, which is what lets the table below see it refused as a source.
    DWORD playing = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    struct Call {
        const char* name;
        std::function<BOOL()> call;
        int error;
    };
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
    // The rows run in order and build on each other: the second add fails because src is in m1,
    // and m1 into m2 is a loop only because m2 went into m1 just before.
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
             // The sync is set with the plain channel call, so its handle is valid there but
             // unknown to the mixer's own list of syncs for that source.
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
        // Read directly after the call, as the next library call sets the code anew. A successful
        // call leaves BASS_OK.
        EXPECT_EQ(BASS_ErrorGetCode(), c.error);
    }
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), m1);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(m2), m1);

    static std::atomic<int> fired{0};
    // Neither removed by hand nor one-time, so only src leaving m1 can account for its silence
    // later.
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
    // m2 is still a source of m1 from the table; it is taken out so that it can be read directly.
    BASS_Mixer_ChannelRemove(m2);
    // 88200 samples are 1 s, twice the source's length, so its end is surely passed and a
    // surviving sync would have fired.
    std::vector<float> fromM2 = readFrames(m2, 44100 * 2);
    EXPECT_EQ(fromM2.size(), size_t(44100 * 2)) << "no END flag: silence after the source";
    EXPECT_EQ(fired.load(), 0);
    // A freed source leaves its mixer.
    BASS_StreamFree(src);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), 0u);
    // Here 0 comes with an error, as the handle no longer exists.
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    for (DWORD h : {m1, m2, playing}) BASS_StreamFree(h);
}

}  // namespace
