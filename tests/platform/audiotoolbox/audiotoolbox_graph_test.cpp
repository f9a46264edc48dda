// Graphs: node numbers, units and the open state, connections (listed, refused, cleared and
// made again), formats passed along connections, when changes take effect, rendering a host's
// graph by pulling its interleaver, and the CAShow text.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/audiotoolbox/test_units.h"

using namespace kw::test;

// Connections compare by their four numbers (found by the lookup of the type's own namespace).
static bool operator==(const AUNodeConnection& a, const AUNodeConnection& b) {
    return a.sourceNode == b.sourceNode && a.sourceOutputNumber == b.sourceOutputNumber && a.destNode == b.destNode &&
           a.destInputNumber == b.destInputNumber;
}

namespace {

// Reads the count first and then asks for each index, so the result keeps the graph's own listing
// order. The count call's status is not checked: if it fails and leaves the count at 0, the list
// comes back empty. The checks are EXPECT because a fatal ASSERT cannot be used in a function that
// returns a value.
std::vector<AUNode> nodesOf(AUGraph graph) {
    UInt32 count = 0;
    AUGraphGetNodeCount(graph, &count);
    std::vector<AUNode> nodes(count);
    for (UInt32 i = 0; i < count; i++) EXPECT_EQ(AUGraphGetIndNode(graph, i, &nodes[i]), noErr);
    return nodes;
}

// The connections come back in the order the graph lists them, and callers compare whole vectors,
// so that order is part of what is tested.
std::vector<AUNodeConnection> connectionsOf(AUGraph graph) {
    UInt32 count = 0;
    EXPECT_EQ(AUGraphGetNumberOfInteractions(graph, &count), noErr);
    std::vector<AUNodeConnection> out;
    for (UInt32 i = 0; i < count; i++) {
        AUNodeInteraction interaction{};
        EXPECT_EQ(AUGraphGetInteractionInfo(graph, i, &interaction), noErr);
        // nodeInteraction is a union, so its connection member has meaning only for this
        // interaction type.
        EXPECT_EQ(interaction.nodeInteractionType, kAUNodeInteraction_Connection);
        out.push_back(interaction.nodeInteraction.connection);
    }
    return out;
}

// Pulls `frames` stereo frames through a host graph's interleaver from an interleaved input.
struct Pull {
    // Interleaved left and right samples. It must hold at least 2 * frames floats, as feed does
    // not check its length.
    std::vector<float> input;
    // Copies nothing: it points the unit's buffer at the storage of input, which therefore must
    // not be resized or freed while a render is under way.
    static OSStatus feed(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                         AudioBufferList* io) {
        auto& self = *static_cast<Pull*>(refCon);
        io->mBuffers[0].mData = self.input.data();
        // A stereo frame is two 4-byte floats, 8 bytes: 512 frames make 4096 bytes.
        io->mBuffers[0].mDataByteSize = frames * 8;
        return noErr;
    }
    // Sets feed as the input of node 2, the head of the chain, then renders node 1, its end. The
    // pull travels back through the connections until it reaches feed. The callback keeps a
    // pointer to this object after the return, so the Pull must outlive later renders that reach
    // node 2.
    OSStatus run(const HostGraph& host, std::vector<float>& out, UInt32 frames) {
        AURenderCallbackStruct cb{feed, this};
        AudioUnitSetProperty(host.unit(2), kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                             sizeof cb);
        // Zeroed on each run, so that samples left from an earlier one cannot pass for new output.
        out.assign(2 * frames, 0.0f);
        // One buffer of two interleaved channels, lying directly over out.
        AudioBufferList list{1, {{2, frames * 8, out.data()}}};
        AudioTimeStamp ts{};
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        return AudioUnitRender(host.unit(1), &flags, &ts, 0, frames, &list);
    }
};

// Climbs from -1.0 in steps of 0.01 to 0.99 and starts again after 200 values: index 0 gives -1.0,
// 100 gives 0.0 and 199 gives 0.99. Neighbouring values differ, so swapped channels or shifted
// samples show up.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = float(i % 200) / 100.0f - 1.0f;
    return v;
}

TEST(Nodes, AreNumberedFromOneTakingTheLowestFreeNumber) {
    registerTestUnits();
    AUGraph graph;
    ASSERT_EQ(NewAUGraph(&graph), noErr);
    AUNode a, b, c, d;
    ASSERT_EQ(AUGraphAddNode(graph, &kConverterUnit, &a), noErr);
    ASSERT_EQ(AUGraphAddNode(graph, &kConverterUnit, &b), noErr);
    ASSERT_EQ(AUGraphAddNode(graph, &kGainUnit, &c), noErr);
    EXPECT_EQ(nodesOf(graph), (std::vector<AUNode>{1, 2, 3}));
    // Frees number 2 between two used ones. The next node takes it rather than 4, yet goes to the
    // end of the list, since number and position are independent.
    ASSERT_EQ(AUGraphRemoveNode(graph, 2), noErr);
    EXPECT_EQ(AUGraphRemoveNode(graph, 2), kAUGraphErr_NodeNotFound);
    ASSERT_EQ(AUGraphAddNode(graph, &kGainUnit, &d), noErr);
    EXPECT_EQ(d, 2);
    EXPECT_EQ(nodesOf(graph), (std::vector<AUNode>{1, 3, 2})) << "listed in the order they were added";
    // nodesOf returns a copy, so removing nodes does not disturb the loop.
    for (AUNode n : nodesOf(graph)) ASSERT_EQ(AUGraphRemoveNode(graph, n), noErr);
    ASSERT_EQ(AUGraphAddNode(graph, &kConverterUnit, &a), noErr);
    ASSERT_EQ(AUGraphAddNode(graph, &kConverterUnit, &b), noErr);
    EXPECT_EQ(nodesOf(graph), (std::vector<AUNode>{1, 2})) << "an emptied graph numbers from 1 again";
    AUNode none;
    AudioComponentDescription unknown{kAudioUnitType_Effect, kwFourCC("nope"), 0, 0, 0};
    EXPECT_EQ(AUGraphAddNode(graph, &unknown, &none), kAUGraphErr_InvalidAudioUnit);
    // Two nodes have indexes 0 and 1, so 2 is the first index past the end.
    EXPECT_EQ(AUGraphGetIndNode(graph, 2, &none), kAUGraphErr_NodeNotFound);
    DisposeAUGraph(graph);
}

TEST(Nodes, HaveUnitsOnceTheGraphIsOpen) {
    registerTestUnits();
    AUGraph graph;
    ASSERT_EQ(NewAUGraph(&graph), noErr);
    AUNode first, second;
    ASSERT_EQ(AUGraphAddNode(graph, &kGainUnit, &first), noErr);
    AudioComponentDescription d{};
    // Starts as a non-null marker, so that the null seen below must have been written by the call.
    AudioUnit unit = reinterpret_cast<AudioUnit>(1);
    ASSERT_EQ(AUGraphNodeInfo(graph, first, &d, &unit), noErr);
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(d.componentSubType, kGainUnit.componentSubType);
    // Initialising needs the units that opening creates, so the order is open, then initialise.
    EXPECT_EQ(AUGraphInitialize(graph), kAUGraphErr_CannotDoInCurrentContext);
    ASSERT_EQ(AUGraphOpen(graph), noErr);
    ASSERT_EQ(AUGraphNodeInfo(graph, first, nullptr, &unit), noErr);
    EXPECT_NE(unit, nullptr);
    ASSERT_EQ(AUGraphAddNode(graph, &kGainUnit, &second), noErr);
    ASSERT_EQ(AUGraphNodeInfo(graph, second, nullptr, &unit), noErr);
    EXPECT_NE(unit, nullptr) << "made at once on an open graph";
    EXPECT_EQ(AUGraphNodeInfo(graph, 9, nullptr, &unit), kAUGraphErr_NodeNotFound);
    ASSERT_EQ(DisposeAUGraph(graph), noErr);
    UInt32 count;
    // The variable still holds the old handle, which the call has to recognise as disposed and
    // refuse with an error.
    EXPECT_EQ(AUGraphGetNodeCount(graph, &count), kAudio_ParamError) << "a disposed graph is refused";
    EXPECT_EQ(AUGraphGetNodeCount(nullptr, &count), kAudio_ParamError);
}

TEST(Connections, AreListedRefusedClearedAndMadeAgain) {
    HostGraph host;
    makeHostGraph(host, 44100, {kGainUnit});
    // Node 2 feeds the gain, node 3, which feeds node 1.
    const std::vector<AUNodeConnection> chain{{2, 0, 3, 0}, {3, 0, 1, 0}};
    EXPECT_EQ(connectionsOf(host.graph), chain);

    struct Case {
        const char* what;
        AUNode source;
        UInt32 output;
        AUNode dest;
        UInt32 input;
        OSStatus expected;
    };
    // Traced against the chain: input 0 of node 1 is already fed by node 3, and joining 1 to 2
    // would close the ring 2, 3, 1, 2.
    const Case refused[] = {
        {"a second connection to an input", 2, 0, 1, 0, kAUGraphErr_InvalidConnection},
        {"a loop", 1, 0, 2, 0, kAUGraphErr_InvalidConnection},
        {"a node to itself", 3, 0, 3, 0, kAUGraphErr_InvalidConnection},
        {"a bus the unit does not have", 2, 1, 3, 0, kAUGraphErr_InvalidConnection},
        {"a node the graph does not have", 7, 0, 2, 0, kAUGraphErr_NodeNotFound},
    };
    for (const auto& c : refused)
        EXPECT_EQ(AUGraphConnectNodeInput(host.graph, c.source, c.output, c.dest, c.input), c.expected) << c.what;
    EXPECT_EQ(connectionsOf(host.graph), chain) << "refusals change nothing";

    ASSERT_EQ(AUGraphClearConnections(host.graph), noErr);
    EXPECT_TRUE(connectionsOf(host.graph).empty());
    // Made again in the original order, because the comparison below depends on it.
    for (const auto& c : chain)
        ASSERT_EQ(
            AUGraphConnectNodeInput(host.graph, c.sourceNode, c.sourceOutputNumber, c.destNode, c.destInputNumber),
            noErr);
    EXPECT_EQ(connectionsOf(host.graph), chain);

    // Node 3 is an end of both connections, so its removal leaves none.
    ASSERT_EQ(AUGraphRemoveNode(host.graph, 3), noErr);
    EXPECT_TRUE(connectionsOf(host.graph).empty()) << "a removed node takes its connections along";
}

TEST(Rendering, PullsTheHostsGraphThroughItsNodes) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    Boolean initialized = 0;
    ASSERT_EQ(AUGraphIsInitialized(host.graph, &initialized), noErr);
    EXPECT_TRUE(initialized);
    Pull pull{ramp(2 * 512)};
    std::vector<float> out;
    ASSERT_EQ(pull.run(host, out, 512), noErr);
    EXPECT_EQ(out, pull.input) << "a gain of 1 passes every sample unchanged";

    // Halving a float of this size is exact, so the results can be compared for equality. The new
    // gain applies to an initialised graph without AUGraphUpdate.
    Float32 half = 0.5f;
    ASSERT_EQ(AudioUnitSetProperty(host.unit(3), kGainProperty, kAudioUnitScope_Global, 0, &half, sizeof half), noErr);
    ASSERT_EQ(pull.run(host, out, 512), noErr);
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], pull.input[i] * 0.5f) << i;
}

TEST(Rendering, ConnectionChangesOnAnInitialisedGraphWaitForUpdate) {
    HostGraph host;
    makeHostGraph(host, 44100, {kGainUnit});
    // The gain marks the path taken: halved samples came through node 3, unchanged ones went round
    // it.
    Float32 half = 0.5f;
    ASSERT_EQ(AudioUnitSetProperty(host.unit(3), kGainProperty, kAudioUnitScope_Global, 0, &half, sizeof half), noErr);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    ASSERT_EQ(AUGraphClearConnections(host.graph), noErr);
    // Accepted although rendering still uses the old connection into this input: the pending clear
    // already counts when a new connection is checked.
    ASSERT_EQ(AUGraphConnectNodeInput(host.graph, 2, 0, 1, 0), noErr);  // the gain left out
    Pull pull{ramp(2 * 64)};
    std::vector<float> out;
    ASSERT_EQ(pull.run(host, out, 64), noErr);
    // Sample 1 of the ramp is -0.99, so about -0.495 is expected here, where the new path would
    // give -0.99.
    EXPECT_EQ(out[1], pull.input[1] * 0.5f) << "still through the gain before the update";
    Boolean updated = 0;
    ASSERT_EQ(AUGraphUpdate(host.graph, &updated), noErr);
    EXPECT_TRUE(updated);
    ASSERT_EQ(pull.run(host, out, 64), noErr);
    EXPECT_EQ(out, pull.input);

    // Removing a node that others pull from leaves them without input, never with a dangling one.
    ASSERT_EQ(AUGraphRemoveNode(host.graph, 2), noErr);
    AudioBufferList list{1, {{2, 64 * 8, out.data()}}};
    AudioTimeStamp ts{};
    // No AUGraphUpdate comes between the removal and this render: unlike the connection changes
    // above, a removal cuts the input at once.
    EXPECT_EQ(AudioUnitRender(host.unit(1), nullptr, &ts, 0, 64, &list), kAudioUnitErr_NoConnection);
}

TEST(Rendering, ConnectionsPassTheSourceFormatOnAndUnfitGraphsDoNotInitialise) {
    HostGraph host;
    makeHostGraph(host, 44100, {kGainUnit});
    // Only the deinterleaver's output at 48 kHz: the gain and the interleaver's input follow it,
    // and the interleaver's output, still at 44.1 kHz, cannot be converted to.
    Float64 rate = 48000;
    ASSERT_EQ(AudioUnitSetProperty(host.unit(2), kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate,
                                   sizeof rate),
              noErr);
    // Node 2 gets the same rate on both sides, so the only mismatch left is at node 1.
    ASSERT_EQ(
        AudioUnitSetProperty(host.unit(2), kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, &rate, sizeof rate),
        noErr);
    ASSERT_EQ(AudioUnitSetProperty(host.unit(3), kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate,
                                   sizeof rate),
              noErr);
    EXPECT_EQ(AUGraphInitialize(host.graph), kAudioUnitErr_FormatNotSupported);
    // Starts as true, so that the false below must come from the call.
    Boolean initialized = 1;
    AUGraphIsInitialized(host.graph, &initialized);
    EXPECT_FALSE(initialized);
    // The input rates of nodes 3 and 1 were never set here. Reading 48000 from both shows that the
    // connections carried the rate along, even though initialising failed.
    Float64 read = 0;
    UInt32 size = sizeof read;
    ASSERT_EQ(AudioUnitGetProperty(host.unit(3), kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, &read, &size),
              noErr);
    EXPECT_EQ(read, 48000);
    ASSERT_EQ(AudioUnitGetProperty(host.unit(1), kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, &read, &size),
              noErr);
    EXPECT_EQ(read, 48000);

    // With node 1 at 48 kHz on both sides the same graph initialises, so the failed attempt did
    // not spoil it.
    ASSERT_EQ(AudioUnitSetProperty(host.unit(1), kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate,
                                   sizeof rate),
              noErr);
    EXPECT_EQ(AUGraphInitialize(host.graph), noErr);
}

TEST(CAShow, DescribesNodesFormatsAndConnections) {
    HostGraph host;
    makeHostGraph(host, 44100, {kGainUnit});
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    // CAShow writes to stderr, so the capture has to start before the first call.
    testing::internal::CaptureStderr();
    CAShow(host.graph);
    // The address of a HostGraph is not a graph handle. It must be reported in the text as such,
    // which the last expected part checks.
    CAShow(&host);
    std::string text = testing::internal::GetCapturedStderr();
    // Each part is looked for anywhere in the text, so the order of the lines is not tested.
    for (const char* part :
         {"3 nodes, 2 connections, open, initialized", "node 1: 'aufc' 'conv' 'appl' \"Format Converter\"",
          "node 3: 'aufx' 'gain' 'kwts' \"Test Gain\"", "output 0: 44100 Hz, 2 ch, 'lpcm' 32-bit float, interleaved",
          "input 0: 44100 Hz, 2 ch, 'lpcm' 32-bit float, non-interleaved",
          "connection: node 2 output 0 -> node 3 input 0", "connection: node 3 output 0 -> node 1 input 0",
          "is not a graph"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

}  // namespace
