// Rendering allocates nothing: every allocation of this thread is counted while a host's graph
// (two converters and a gain) and a converter with a channel map render many slices.
// Replaces the allocator, so it runs without sanitizers.
#include <gtest/gtest.h>

#include "tests/platform/audiotoolbox/test_units.h"
#include "tests/support/allocation_counter.h"

using namespace kw::test;

namespace {

// Hands out a pointer to its own samples instead of copying, so the callback itself adds nothing
// to the count. One instance serves both the stereo graph and the mono converter: the byte size
// follows the channel count the unit asks for.
struct Input {
    std::vector<float> samples;
    static OSStatus feed(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                         AudioBufferList* io) {
        io->mBuffers[0].mData = static_cast<Input*>(refCon)->samples.data();
        io->mBuffers[0].mDataByteSize = frames * io->mBuffers[0].mNumberChannels * 4;
        return noErr;
    }
};

TEST(Rendering, AllocatesNothing) {
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit, kProbeUnit});
    Float32 half = 0.5f;
    // Nodes count from 1 in the order they were added: interleaver 1, deinterleaver 2, gain 3,
    // probe 4.
    ASSERT_EQ(AudioUnitSetProperty(host.unit(3), kGainProperty, kAudioUnitScope_Global, 0, &half, sizeof half), noErr);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    // Room for the largest slice in the widest layout: 4096 frames of two interleaved channels.
    Input in{std::vector<float>(2 * 4096, 0.25f)};
    AURenderCallbackStruct cb{Input::feed, &in};
    ASSERT_EQ(AudioUnitSetProperty(host.unit(2), kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                   sizeof cb),
              noErr);

    // A mono-to-stereo converter that renders into its own memory.
    AudioUnit upmix;
    ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &kConverterUnit), &upmix), noErr);
    auto mono = interleavedFormat(48000, 1), stereo = deinterleavedFormat(48000, 2);
    ASSERT_EQ(
        AudioUnitSetProperty(upmix, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &mono, sizeof mono),
        noErr);
    ASSERT_EQ(
        AudioUnitSetProperty(upmix, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &stereo, sizeof stereo),
        noErr);
    ASSERT_EQ(
        AudioUnitSetProperty(upmix, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb),
        noErr);
    ASSERT_EQ(AudioUnitInitialize(upmix), noErr);

    std::vector<float> out(2 * 4096);
    // AudioBufferList declares a single buffer; `second` lies right behind it and serves as
    // mBuffers[1].
    struct {
        AudioBufferList list;
        AudioBuffer second;
    } own{};
    long allocations = -1;
    {
        // Counting begins only here, after the graph, the units and the vectors have made their
        // allocations.
        kw::test::allocations::CountOnThisThread count;
        for (int i = 0; i < 2000; i++) {
            // Sizes jump about between 1 and 4096: i = 0 gives 1, i = 1 gives 38, i = 111 gives
            // 12.
            UInt32 frames = 1 + UInt32(i * 37) % 4096;
            AudioBufferList list{1, {{2, frames * 8, out.data()}}};
            AudioTimeStamp ts{};
            ts.mSampleTime = i;
            ts.mFlags = kAudioTimeStampSampleTimeValid;
            ASSERT_EQ(AudioUnitRender(host.unit(1), nullptr, &ts, 0, frames, &list), noErr);
            // Set up again on each pass, because the previous render left its own pointers and
            // sizes in the list. Null data asks the unit to supply the memory.
            own.list.mNumberBuffers = 2;
            own.list.mBuffers[0] = {1, 0, nullptr};
            own.second = {1, 0, nullptr};
            ASSERT_EQ(AudioUnitRender(upmix, nullptr, &ts, 0, frames, &own.list), noErr);
        }
        allocations = count.allocations();
    }
    EXPECT_EQ(allocations, 0);
    // 0.25 in, halved by the gain, shows that the graph really rendered.
    EXPECT_EQ(out[0], 0.125f);
    AudioComponentInstanceDispose(upmix);
}

}  // namespace
