// The graph effect, measured on what decoding channels of the audio library render through it:
// the empty graph rebuilt as two converters (bit-exact), a gain node, reassembly at the
// stream's rate, slice sizes and sample times, render failures, the refusals, and the unit's
// lifetime against the mixing thread.
#include "effects/KWAudioUnitDSP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/foundation/log.h"
#include "tests/platform/audio/audio_test_util.h"
#include "tests/platform/audiotoolbox/test_units.h"

using namespace kw::test;

namespace {

// A decoding channel plays nothing by itself: its effects run inside the read call, on the reading
// thread, so the tests decide the block sizes. Float samples keep the results free of integer
// rounding.
constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// A second of sound with different content on each channel, written once per rate and count.
std::string clip(unsigned rate, unsigned chans = 2) {
    // The name carries the rate and the channel count, the two inputs the sound depends on, so one
    // file serves all calls with the same pair.
    std::string path =
        (scratchDir() / ("graph-clip-" + std::to_string(rate) + "-" + std::to_string(chans) + ".wav")).string();
    if (!std::filesystem::exists(path)) {
        std::vector<float> s(size_t(rate) * chans);
        for (size_t i = 0; i < s.size(); i++) {
            double t = double(i / chans) / rate;
            // Each channel has its own pitch, 440 Hz on the first and 590 Hz on the second, so
            // swapped or mixed channels change the samples. The peak stays below 0.37, far from
            // clipping.
            s[i] = float(0.3 * std::sin(2 * M_PI * (440.0 + 150.0 * double(i % chans)) * t) + 0.01 * double(i % 7));
        }
        writeWav(path, rate, chans, s);
    }
    return path;
}

// The channel runs at the clip's own rate, so no resampling alters the samples. The caller frees
// it.
DWORD openClip(unsigned rate, unsigned chans = 2) {
    initLibrary(false);
    DWORD ch = BASS_StreamCreateFile(FALSE, clip(rate, chans).c_str(), 0, 0, kDecodeFloat);
    EXPECT_NE(ch, 0u);
    return ch;
}

// What the channel renders without any effect.
std::vector<float> plain(unsigned rate, unsigned chans = 2) {
    // A new stream starts at the beginning and carries no effect, which makes it a reference for
    // any channel on the same clip.
    DWORD ch = openClip(rate, chans);
    auto out = readAll(ch);
    BASS_StreamFree(ch);
    return out;
}

// Halving a normal float changes only its exponent, so the result is exact and can be compared
// with the gain node's output by plain equality.
std::vector<float> halved(std::vector<float> v) {
    for (float& x : v) x *= 0.5f;
    return v;
}

// ASSERT needs a function returning void and leaves only this helper: after a failure the calling
// test goes on with the gain unchanged.
void setGain(const HostGraph& host, AUNode node, Float32 gain) {
    ASSERT_EQ(AudioUnitSetProperty(host.unit(node), kGainProperty, kAudioUnitScope_Global, 0, &gain, sizeof gain),
              noErr);
}

// Keeps the order in which the graph lists its connections, which sameConnections relies on.
std::vector<AUNodeConnection> connectionsOf(AUGraph graph) {
    UInt32 count = 0;
    AUGraphGetNumberOfInteractions(graph, &count);
    std::vector<AUNodeConnection> out;
    for (UInt32 i = 0; i < count; i++) {
        AUNodeInteraction interaction{};
        AUGraphGetInteractionInfo(graph, i, &interaction);
        out.push_back(interaction.nodeInteraction.connection);
    }
    return out;
}

// The order counts: the same connections listed in another sequence are taken as different.
bool sameConnections(const std::vector<AUNodeConnection>& a, const std::vector<AUNodeConnection>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].sourceNode != b[i].sourceNode || a[i].sourceOutputNumber != b[i].sourceOutputNumber ||
            a[i].destNode != b[i].destNode || a[i].destInputNumber != b[i].destInputNumber)
            return false;
    return true;
}

// The rate starts at 0, so a failed query also fails the comparison at the caller.
Float64 rateOf(AudioUnit unit, AudioUnitScope scope) {
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_SampleRate, scope, 0, &rate, &size), noErr);
    return rate;
}

// Called before AUGraphInitialize, because a unit prepares its buffers for this maximum when it is
// initialized.
void setMaxFrames(AudioUnit unit, UInt32 frames) {
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                                   sizeof frames),
              noErr);
}

// The graph is opened but left without nodes and uninitialized; enabling has to add the
// converters, connect them and initialize the graph.
TEST(GraphEffect, AnEmptyGraphBecomesTwoConvertersAndPassesTheSoundBitExact) {
    DWORD ch = openClip(48000);
    AUGraph graph;
    ASSERT_EQ(NewAUGraph(&graph), noErr);
    ASSERT_EQ(AUGraphOpen(graph), noErr);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(graph);
    ASSERT_TRUE(unit->enabled());
    EXPECT_EQ(unit->channels(), 2u);
    EXPECT_EQ(unit->audioUnitGraph(), graph);

    UInt32 nodes = 0;
    AUGraphGetNodeCount(graph, &nodes);
    ASSERT_EQ(nodes, 2u);
    // The interleaver is added first and becomes node 1; the deinterleaver becomes node 2.
    for (AUNode node : {1, 2}) {
        AudioComponentDescription d{};
        AudioUnit u = nullptr;
        ASSERT_EQ(AUGraphNodeInfo(graph, node, &d, &u), noErr);
        EXPECT_EQ(d.componentType, kAudioUnitType_FormatConverter);
        EXPECT_EQ(d.componentSubType, kAudioUnitSubType_AUConverter);
        EXPECT_EQ(u, node == 1 ? unit->interleaverAudioUnit() : unit->deinterleaverAudioUnit());
    }
    // The fields are source node, its output, destination node and its input: the deinterleaver
    // feeds the interleaver directly.
    EXPECT_TRUE(sameConnections(connectionsOf(graph), {{2, 0, 1, 0}}));
    Boolean initialized = 0;
    AUGraphIsInitialized(graph, &initialized);
    EXPECT_TRUE(initialized);

    EXPECT_EQ(readAll(ch), plain(48000));
    // The unit goes first, while the stream and the graph it works with still exist. Disposing of
    // the graph remains the test's job.
    unit.reset();
    BASS_StreamFree(ch);
    DisposeAUGraph(graph);
}

// Two kinds of graph are refused, none at all and one with a lone gain node. In both cases the
// channel must render as if no unit had been made.
TEST(GraphEffect, GraphsThatCannotRunAreRefusedWithTheirLogLine) {
    registerTestUnits();
    AUGraph oneNode;
    ASSERT_EQ(NewAUGraph(&oneNode), noErr);
    ASSERT_EQ(AUGraphOpen(oneNode), noErr);
    AUNode node;
    ASSERT_EQ(AUGraphAddNode(oneNode, &kGainUnit, &node), noErr);
    struct Case {
        AUGraph graph;
        const char* line;
    };
    for (const Case& c : {Case{nullptr, "KWAudioUnitDSP enable: null graph given!"},
                          Case{oneNode, "KWAudioUnitDSP enable: AUGraph is not ready!"}}) {
        SCOPED_TRACE(c.line);
        DWORD ch = openClip(48000);
        auto unit = KWAudioUnitDSP::initWithChannel(ch);
        // The capture has to exist before the graph is enabled, since the line is written during
        // that call.
        kw::LogCapture log;
        unit->enableWithGraph(c.graph);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_FALSE(unit->enabled());
        EXPECT_EQ(readAll(ch), plain(48000)) << "no DSP on the channel";
        BASS_StreamFree(ch);
    }
    UInt32 nodes = 0;
    AUGraphGetNodeCount(oneNode, &nodes);
    EXPECT_EQ(nodes, 1u) << "a refused graph is left as it was";
    DisposeAUGraph(oneNode);
    // Channel 0 is no valid handle, so no unit is made for it.
    EXPECT_EQ(KWAudioUnitDSP::initWithChannel(0), nullptr);
}

// In a host graph node 1 is the interleaver, node 2 the deinterleaver, and the nodes asked for
// follow from 3. The gain is set on node 3 for that reason.
TEST(GraphEffect, AGainNodeBetweenTheConvertersHalvesTheOutput) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    setGain(host, 3, 0.5f);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    const auto before = connectionsOf(host.graph);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    // Reassembling a graph prints it to the error output, so silence there shows that the graph
    // was used unchanged.
    testing::internal::CaptureStderr();
    unit->enableWithGraph(host.graph);
    std::string shown = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unit->enabled());
    EXPECT_TRUE(sameConnections(connectionsOf(host.graph), before)) << "a graph that fits is used as it is";
    EXPECT_EQ(shown.find("AudioUnitGraph"), std::string::npos) << "and not reassembled";
    EXPECT_EQ(unit->interleaverAudioUnit(), host.unit(1));
    EXPECT_EQ(unit->deinterleaverAudioUnit(), host.unit(2));
    EXPECT_EQ(readAll(ch), halved(plain(48000)));
    unit.reset();
    BASS_StreamFree(ch);
}

// The graph starts at 44100 Hz and the stream runs at 48000 Hz. Enabling has to move each node to
// the stream's rate without losing the connections or the gain.
TEST(GraphEffect, AGraphAtAnotherRateIsReassembledAtTheStreamsRate) {
    HostGraph host;
    makeHostGraph(host, 44100, {kGainUnit});
    setGain(host, 3, 0.5f);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    const auto before = connectionsOf(host.graph);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    testing::internal::CaptureStderr();
    unit->enableWithGraph(host.graph);
    std::string shown = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unit->enabled());
    for (AUNode node : {1, 2, 3})
        for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output})
            EXPECT_EQ(rateOf(host.unit(node), scope), 48000) << "node " << node << " scope " << scope;
    EXPECT_TRUE(sameConnections(connectionsOf(host.graph), before)) << "the connections are made again";
    // The three nodes are the two converters and the gain node, and two connections join them in a
    // row.
    EXPECT_NE(shown.find("3 nodes, 2 connections, open, initialized"), std::string::npos) << shown;
    EXPECT_NE(shown.find("48000 Hz"), std::string::npos) << shown;
    // Exact halving shows two things: the gain of 0.5 outlived the reassembly, and no rate
    // conversion touched the samples.
    EXPECT_EQ(readAll(ch), halved(plain(48000)));
    unit.reset();
    BASS_StreamFree(ch);
}

// One node refuses the new rate, so reassembly fails halfway with -10868, the Audio Unit error for
// an unsupported format. The unit then has to let go of its converters and leave the channel
// without an effect.
TEST(GraphEffect, AGraphThatCannotTakeTheStreamsRateLeavesTheStreamUnprocessed) {
    HostGraph host;
    makeHostGraph(host, 44100, {kFixedRateUnit});
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    kw::LogCapture log;
    unit->enableWithGraph(host.graph);
    EXPECT_TRUE(
        log.contains("KWAudioUnitDSP enable: Error -10868 enabling Audio Units: Error Domain=NSOSStatusErrorDomain "
                     "Code=-10868"))
        << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_FALSE(unit->enabled());
    EXPECT_EQ(unit->interleaverAudioUnit(), nullptr);
    EXPECT_EQ(readAll(ch), plain(48000));
    BASS_StreamFree(ch);
}

// The slice is the smaller of 1024 and the interleaver's own maximum, so 4096 gives 1024 and 512
// stays 512.
TEST(GraphEffect, BlocksAreRenderedInSlicesOfAtMost1024Frames) {
    struct Case {
        UInt32 interleaverMax;
        UInt32 expectedSlice;
    };
    for (const Case& c : {Case{4096, 1024}, Case{512, 512}}) {
        SCOPED_TRACE(c.interleaverMax);
        HostGraph host;
        makeHostGraph(host, 48000, {kProbeUnit});
        setMaxFrames(host.unit(1), c.interleaverMax);
        ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
        DWORD ch = openClip(48000);
        auto unit = KWAudioUnitDSP::initWithChannel(ch);
        unit->enableWithGraph(host.graph);
        ASSERT_TRUE(unit->enabled());
        EXPECT_EQ(unit->au_maxNumberOfFrames(), c.expectedSlice);
        // The probe is shared, so it is cleared after enabling to count only what the block below
        // renders.
        probe().reset();
        // The count is in samples: 2 * 8192 of them are 8192 stereo frames, rendered as 8 slices
        // of 1024 or 16 of 512.
        auto block = readFrames(ch, 2 * 8192);
        ASSERT_EQ(block.size(), 2u * 8192);
        EXPECT_EQ(probe().largestSlice.load(), c.expectedSlice);
        EXPECT_EQ(probe().frames.load(), 8192u);
        EXPECT_EQ(probe().slices.load(), 8192u / c.expectedSlice);
        // The sample time counts frames, not slices, and is therefore the same for both cases.
        EXPECT_EQ(unit->au_currentSampleTime(), 8192);
        unit.reset();
        BASS_StreamFree(ch);
    }
}

// 512 floats are 2048 bytes; at 8 bytes a stereo frame that makes 256 frames, fewer than the limit
// of 1024, so a single slice is enough.
TEST(GraphEffect, A2048ByteStereoBlockIsOneSliceOf256Frames) {
    HostGraph host;
    makeHostGraph(host, 48000, {kProbeUnit});
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(host.graph);
    ASSERT_TRUE(unit->enabled());
    EXPECT_EQ(unit->au_currentSampleTime(), 0);
    probe().reset();
    float block[512];
    ASSERT_EQ(BASS_ChannelGetData(ch, block, sizeof block | BASS_DATA_FLOAT), sizeof block);
    EXPECT_EQ(probe().slices.load(), 1u);
    EXPECT_EQ(probe().largestSlice.load(), 256u);
    EXPECT_EQ(probe().lastSampleTime.load(), 0);
    // Only the sample time is marked valid, so nodes in the graph can't rely on a host time.
    EXPECT_EQ(probe().lastTimeFlags.load(), kAudioTimeStampSampleTimeValid);
    EXPECT_EQ(unit->au_currentSampleTime(), 256);
    ASSERT_EQ(BASS_ChannelGetData(ch, block, sizeof block | BASS_DATA_FLOAT), sizeof block);
    // The second block starts where the first ended: time stamps run on without a gap across
    // calls.
    EXPECT_EQ(probe().lastSampleTime.load(), 256);
    EXPECT_EQ(unit->au_currentSampleTime(), 512);
    unit.reset();
    BASS_StreamFree(ch);
}

TEST(GraphEffect, AFailingNodeDisablesTheUnitAndTheStreamPlaysOnUnprocessed) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit, kProbeUnit});
    setGain(host, 3, 0.5f);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(host.graph);
    ASSERT_TRUE(unit->enabled());
    probe().reset();
    // Set after the reset and after enabling, so the three successful slices are counted from the
    // first block read below.
    probe().failAfter = 3;
    // Blocks of one slice each: three are processed, the fourth fails and stays as decoded.
    std::vector<float> out;
    for (int i = 0; i < 10; i++) {
        // 2 * 1024 samples are 1024 frames, exactly one slice, which makes the failure fall on a
        // block boundary.
        auto block = readFrames(ch, 2 * 1024);
        out.insert(out.end(), block.begin(), block.end());
    }
    EXPECT_FALSE(unit->enabled());
    EXPECT_EQ(unit->interleaverAudioUnit(), nullptr);
    const auto reference = plain(48000);
    ASSERT_GE(reference.size(), out.size());
    // The border lies at 3 * 2 * 1024 = 6144: sample 6143 is still halved, and sample 6144 is as
    // decoded. The failing block must come back untouched although a gain node stands in the same
    // graph.
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(out[i], i < 3 * 2 * 1024 ? reference[i] * 0.5f : reference[i]) << "sample " << i;
    EXPECT_EQ(probe().slices.load(), 3u) << "the DSP is gone after the failure";
    // Later tests use the same probe, so the failure set up here must not reach them.
    probe().reset();
}

// Slices of 0 frames would never get through a block, so a maximum of 0 must not be taken as the
// slice size.
TEST(GraphEffect, AMaximumOfZeroFramesPerSliceNeitherHangsNorLosesTheStream) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    setGain(host, 3, 0.5f);
    setMaxFrames(host.unit(1), 0);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(host.graph);
    ASSERT_TRUE(unit->enabled());
    // The zero is passed over and the upper limit of 1024 applies.
    EXPECT_EQ(unit->au_maxNumberOfFrames(), 1024u);
    // The interleaver takes no slice of 1024 frames: the first block ends the unit.
    EXPECT_EQ(readAll(ch), plain(48000));
    // Read after the stream, because enabling succeeds and only the first rendered block turns the
    // unit off.
    EXPECT_FALSE(unit->enabled());
    BASS_StreamFree(ch);
}

// With both effects left on the channel, a sample of 0.2 would come out as 0.05 instead of 0.1.
TEST(GraphEffect, ASecondEnableReplacesTheFirstInsteadOfRenderingTwice) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    setGain(host, 3, 0.5f);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(host.graph);
    unit->enableWithGraph(host.graph);
    ASSERT_TRUE(unit->enabled());
    EXPECT_EQ(readAll(ch), halved(plain(48000))) << "halved once, not twice";
    unit.reset();
    BASS_StreamFree(ch);
}

// Covers one channel too few and several too many. The refusal has to come before the graph is
// touched, so it must still be empty.
TEST(GraphEffect, OnlyStereoStreamsAreProcessed) {
    for (unsigned chans : {1u, 6u}) {
        SCOPED_TRACE(chans);
        AUGraph graph;
        ASSERT_EQ(NewAUGraph(&graph), noErr);
        ASSERT_EQ(AUGraphOpen(graph), noErr);
        DWORD ch = openClip(48000, chans);
        auto unit = KWAudioUnitDSP::initWithChannel(ch);
        kw::LogCapture log;
        unit->enableWithGraph(graph);
        EXPECT_TRUE(log.contains("KWAudioUnitDSP enable: the stream has " + std::to_string(chans) +
                                 " channels; only stereo streams are processed"));
        EXPECT_FALSE(unit->enabled());
        // Starts at 9 so that a call that stores nothing can't pass for a count of 0.
        UInt32 nodes = 9;
        AUGraphGetNodeCount(graph, &nodes);
        EXPECT_EQ(nodes, 0u) << "the graph is left alone";
        EXPECT_EQ(readAll(ch), plain(48000, chans)) << "every channel kept";
        unit.reset();
        BASS_StreamFree(ch);
        DisposeAUGraph(graph);
    }
}

// Calls the procedure directly, as the library would, to reach two states that are hard to time in
// playback: the channel freed while its unit lives, and the unit released while its token is still
// in use.
TEST(GraphEffect, TheDspProcedureDoesNothingForAUnitThatIsGoneAndCopesWithAChannelThatIsGone) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    setGain(host, 3, 0.5f);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD ch = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(host.graph);
    ASSERT_TRUE(unit->enabled());

    // The channel freed under the enabled unit: the procedure falls back on the stored channel
    // count instead of dividing by none.
    ASSERT_TRUE(BASS_StreamFree(ch));
    kw::bass::CallbackToken live{unit};
    // 512 samples are 256 stereo frames, within one slice. 0.25 times the gain of 0.5 is exactly
    // 0.125.
    std::vector<float> block(512, 0.25f);
    __DSPAU(0, ch, block.data(), DWORD(block.size() * 4), live.userPointer());
    EXPECT_EQ(block, std::vector<float>(512, 0.125f));

    std::weak_ptr<KWAudioUnitDSP> weak = unit;
    // Made while the unit still lives and used after its release, so the lookup through the token
    // has to find nothing.
    kw::bass::CallbackToken gone{weak};
    unit.reset();
    // The first call changed the block in place, so it is filled again; otherwise 0.125 would be
    // compared.
    block.assign(512, 0.25f);
    __DSPAU(0, ch, block.data(), DWORD(block.size() * 4), gone.userPointer());
    EXPECT_EQ(block, std::vector<float>(512, 0.25f));
}

// The callback hands the graph its input. The source holds 32 stereo frames, 64 floats or 256
// bytes, in one interleaved buffer.
TEST(GraphEffect, TheRenderCallbackFillsOnlyAOneBufferList) {
    std::vector<float> slice(64, 1.0f);
    AudioBufferList source{1, {{2, 256, slice.data()}}};
    // AudioBufferList declares a single buffer; the one placed behind it makes room for the two
    // that the list announces.
    struct {
        AudioBufferList list;
        AudioBuffer second;
    } two{{2, {{1, 0, nullptr}}}, {1, 0, nullptr}};
    EXPECT_EQ(__AURenderBufferProc(&source, nullptr, nullptr, 0, 32, &two.list), kAudioUnitErr_FormatNotSupported);
    AudioBufferList one{1, {{2, 0, nullptr}}};
    ASSERT_EQ(__AURenderBufferProc(&source, nullptr, nullptr, 0, 32, &one), noErr);
    // The same address comes back, so the samples are passed on by pointer and not copied. The
    // source must stay valid until the graph has read it.
    EXPECT_EQ(one.mBuffers[0].mData, slice.data());
    EXPECT_EQ(one.mBuffers[0].mDataByteSize, 256u);
}

// Follows a change of stream: the graph is taken from the old unit and given to a new one on
// another channel, with its gain intact.
TEST(GraphEffect, ANewStreamGetsAUnitWithTheSameGraph) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    setGain(host, 3, 0.5f);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD oldStream = openClip(48000), newStream = openClip(48000);
    auto unit = KWAudioUnitDSP::initWithChannel(oldStream);
    unit->enableWithGraph(host.graph);
    AUGraph graph = unit->audioUnitGraph();
    // The new unit is made first; the assignment then releases the old one, which takes its effect
    // off the old channel before the graph is enabled again.
    unit = KWAudioUnitDSP::initWithChannel(newStream);
    unit->enableWithGraph(graph);
    ASSERT_TRUE(unit->enabled());
    EXPECT_EQ(readAll(oldStream), plain(48000)) << "the old unit's DSP left with it";
    EXPECT_EQ(readAll(newStream), halved(plain(48000)));
    unit.reset();
    BASS_StreamFree(oldStream);
    BASS_StreamFree(newStream);
}

// Units made, enabled and released on this thread while another thread keeps rendering the
// channel: the DSP goes under the channel's lock, so no call of it outlives its unit.
TEST(GraphEffect, ReleasingUnitsWhileTheChannelRendersIsSafe) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    setGain(host, 3, 0.5f);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    DWORD ch = openClip(48000);
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread mixing([&] {
        // 300 frames a block is short, so the reading thread enters and leaves the procedure
        // often, and a release can fall in the middle of a call.
        std::vector<float> block(2 * 300);
        while (!stop) {
            DWORD got = BASS_ChannelGetData(ch, block.data(), DWORD(block.size() * 4) | BASS_DATA_FLOAT);
            // At the end of the clip the read gives an error or nothing; going back to the start
            // keeps the channel rendering for all 200 rounds.
            if (got == DWORD(-1) || got == 0) BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE);
            blocks++;
        }
    });
    for (int i = 0; i < 200; i++) {
        auto unit = KWAudioUnitDSP::initWithChannel(ch);
        unit->enableWithGraph(host.graph);
        ASSERT_TRUE(unit->enabled());
        // A block under way may have started before the unit was enabled. Two more finished blocks
        // guarantee that at least one began with the effect in place; the deadline keeps a stalled
        // thread from blocking the test.
        const long seen = blocks;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (blocks < seen + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    // The reading thread has to be finished before the check below, as both would draw from the
    // same channel and each get only part of the clip.
    stop = true;
    mixing.join();
    // The thread stopped at an arbitrary place, and the comparison needs the clip from its first
    // frame.
    BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE);
    EXPECT_EQ(readAll(ch), plain(48000)) << "no DSP left behind";
    BASS_StreamFree(ch);
}

}  // namespace
