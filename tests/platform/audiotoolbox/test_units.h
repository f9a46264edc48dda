// Units that the tests register with the component registry, as a host registers its own: a
// gain, a probe that records the slices it renders and fails on demand, and a unit whose
// sample rates are fixed. Also the two float formats and a graph builder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "platform/audiotoolbox/AudioToolbox.h"

namespace kw::test {

using kw::audiotoolbox::AudioUnitKernel;

// Sets the test units apart: a search for this manufacturer finds them and not the converter.
inline constexpr UInt32 kTestManufacturer = kwFourCC("kwts");
// These descriptions serve twice, to register a unit and later to look it up, so both sides must
// use the same constant.
inline constexpr AudioComponentDescription kGainUnit{kAudioUnitType_Effect, kwFourCC("gain"), kTestManufacturer, 0, 0};
inline constexpr AudioComponentDescription kProbeUnit{kAudioUnitType_Effect, kwFourCC("prob"), kTestManufacturer, 0, 0};
inline constexpr AudioComponentDescription kFixedRateUnit{kAudioUnitType_Effect, kwFourCC("fixr"), kTestManufacturer, 0,
                                                          0};
// Not registered by registerTestUnits: the library is expected to offer this one itself.
inline constexpr AudioComponentDescription kConverterUnit{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter,
                                                          kAudioUnitManufacturer_Apple, 0, 0};
// The gain unit's factor: Float32, global scope.
inline constexpr AudioUnitPropertyID kGainProperty = 64000;

// All channels share one buffer, so a frame covers them all: stereo has 8 bytes per frame and per
// packet, with one frame in each packet.
inline AudioStreamBasicDescription interleavedFormat(double rate, UInt32 channels) {
    return {rate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            4 * channels,
            1,
            4 * channels,
            channels,
            32,
            0};
}
// With one buffer per channel the byte counts describe a single channel, so they stay 4 however
// many channels there are.
inline AudioStreamBasicDescription deinterleavedFormat(double rate, UInt32 channels) {
    return {rate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
            4,
            1,
            4,
            channels,
            32,
            0};
}

// Copies each input buffer to the output buffer of the same index, times `gain`.
inline void scaleInto(const AudioBufferList& in, AudioBufferList& out, UInt32 frames, float gain) {
    // The output decides how much is copied, so the input needs at least as many buffers, each as
    // wide. 40 frames make 80 samples in an interleaved stereo buffer and 40 in a deinterleaved
    // one. Both lists may point at the same memory, as each sample is read before it is written.
    for (UInt32 b = 0; b < out.mNumberBuffers; b++) {
        auto* src = static_cast<const float*>(in.mBuffers[b].mData);
        auto* dst = static_cast<float*>(out.mBuffers[b].mData);
        for (size_t i = 0; i < size_t(frames) * out.mBuffers[b].mNumberChannels; i++) dst[i] = src[i] * gain;
    }
}

// Scales its single input by gain_, which the property methods expose as kGainProperty. gain_ is a
// plain float without a lock, so set it while no other thread is rendering.
class GainKernel final : public AudioUnitKernel {
public:
    OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp&, AudioUnitElement, UInt32 frames,
                    std::span<const AudioBufferList* const> inputs, AudioBufferList& output) override {
        scaleInto(*inputs[0], output, frames, gain_);
        return noErr;
    }
    OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement, UInt32* size,
                             Boolean* writable) const override {
        // The id is checked before the scope, so an unknown property is reported as such in any
        // scope.
        if (id != kGainProperty) return kAudioUnitErr_InvalidProperty;
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        *size = sizeof(Float32);
        *writable = 1;
        return noErr;
    }
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                         UInt32* size) const override {
        if (id != kGainProperty) return kAudioUnitErr_InvalidProperty;
        std::memcpy(data, &gain_, sizeof gain_);
        *size = sizeof gain_;
        return noErr;
    }
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement, const void* data, UInt32 size,
                         bool) override {
        if (id != kGainProperty) return kAudioUnitErr_InvalidProperty;
        // Checked before the copy, which reads a whole Float32 from the caller's memory.
        if (size != sizeof(Float32)) return kAudioUnitErr_InvalidPropertyValue;
        std::memcpy(&gain_, data, sizeof gain_);
        return noErr;
    }

private:
    // A unit whose gain was never set passes sound through unchanged.
    Float32 gain_ = 1.0f;
};

// What the probe units saw, shared by all of them.
struct ProbeRecord {
    // Atomic, so a test may read the record while another thread renders. Each field is consistent
    // by itself, but several read together need not come from the same slice.
    std::atomic<UInt32> largestSlice{0};
    std::atomic<UInt64> slices{0}, frames{0};
    std::atomic<double> lastSampleTime{-1};
    std::atomic<UInt32> lastTimeFlags{0};
    // Renders left before the probe fails with kProbeFailure; negative: never.
    std::atomic<int> failAfter{-1};
    // The record lives as long as the process, so a test that counts slices has to reset it first,
    // while no probe is rendering.
    void reset() {
        largestSlice = 0;
        slices = 0;
        frames = 0;
        lastSampleTime = -1;
        lastTimeFlags = 0;
        failAfter = -1;
    }
};
inline ProbeRecord& probe() {
    // One record for the whole program, even when several source files include this header,
    // because the function is inline.
    static ProbeRecord record;
    return record;
}
inline constexpr OSStatus kProbeFailure = -4242;

// Records each slice in the shared ProbeRecord and passes the sound on unchanged, so it can sit
// anywhere in a chain of effects.
class ProbeKernel final : public AudioUnitKernel {
public:
    OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp& time, AudioUnitElement, UInt32 frames,
                    std::span<const AudioBufferList* const> inputs, AudioBufferList& output) override {
        ProbeRecord& p = probe();
        int left = p.failAfter.load();
        // With failAfter at 2, two renders succeed and count it down to 0; the third and all later
        // ones fail until it is set again. A failed render leaves the counts untouched, and a
        // negative value is never counted down.
        if (left == 0) return kProbeFailure;
        if (left > 0) p.failAfter = left - 1;
        UInt32 largest = p.largestSlice.load();
        // Raises the maximum without a lock. If another thread changed it first, the exchange
        // loads the new value into `largest`, and the loop ends once that is no smaller than
        // `frames`.
        while (frames > largest && !p.largestSlice.compare_exchange_weak(largest, frames)) {
        }
        p.slices++;
        p.frames += frames;
        p.lastSampleTime = time.mSampleTime;
        p.lastTimeFlags = time.mFlags;
        scaleInto(*inputs[0], output, frames, 1.0f);
        return noErr;
    }
};

// Passes sound through; its sample rates cannot be set on their own.
class FixedRateKernel final : public AudioUnitKernel {
public:
    bool isSampleRateWritable(AudioUnitScope) const override { return false; }
    OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp&, AudioUnitElement, UInt32 frames,
                    std::span<const AudioBufferList* const> inputs, AudioBufferList& output) override {
        scaleInto(*inputs[0], output, frames, 1.0f);
        return noErr;
    }
};

inline void registerTestUnits() {
    // Every Unit and every host graph calls this, but the components must enter the registry only
    // once per process. Each factory makes a fresh kernel, so two gain units do not share a
    // factor.
    static std::once_flag once;
    std::call_once(once, [] {
        AudioComponentRegister(&kGainUnit, "Test Gain", 1, [] { return std::make_unique<GainKernel>(); });
        AudioComponentRegister(&kProbeUnit, "Test Probe", 1, [] { return std::make_unique<ProbeKernel>(); });
        AudioComponentRegister(&kFixedRateUnit, "Test Fixed Rate", 1,
                               [] { return std::make_unique<FixedRateKernel>(); });
    });
}

// A host's graph, opened: the interleaver (node 1), the deinterleaver (node 2), then the given
// effect nodes chained between them (deinterleaver -> effects... -> interleaver), every bus at
// `rate`, stereo. Not initialised.
struct HostGraph {
    // Owned: the destructor disposes it, so a HostGraph must not be copied. It stays null if
    // creating the graph failed, and then nothing is disposed.
    AUGraph graph = nullptr;
    std::vector<AUNode> effects;
    // Answers null if the lookup yields no unit.
    AudioUnit unit(AUNode node) const {
        AudioUnit u = nullptr;
        AUGraphNodeInfo(graph, node, nullptr, &u);
        return u;
    }
    ~HostGraph() {
        if (graph) DisposeAUGraph(graph);
    }
};

// Fills a caller's object and returns nothing, because gtest's ASSERT macros need a void function.
// If a step fails, the part built so far is still disposed by HostGraph.
inline void makeHostGraph(HostGraph& host, double rate, std::initializer_list<AudioComponentDescription> effects) {
    registerTestUnits();
    ASSERT_EQ(NewAUGraph(&host.graph), noErr);
    // Opened before the nodes are added; setting the formats below relies on each node having its
    // unit by then.
    ASSERT_EQ(AUGraphOpen(host.graph), noErr);
    AUNode interleaver, deinterleaver;
    ASSERT_EQ(AUGraphAddNode(host.graph, &kConverterUnit, &interleaver), noErr);
    ASSERT_EQ(AUGraphAddNode(host.graph, &kConverterUnit, &deinterleaver), noErr);
    // The first effect becomes node 3, the next 4, and so on, which is how tests address them.
    for (const auto& d : effects) {
        AUNode node;
        ASSERT_EQ(AUGraphAddNode(host.graph, &d, &node), noErr);
        host.effects.push_back(node);
    }
    // A failed ASSERT here leaves only the lambda; the steps after it still run.
    auto setFormat = [&](AUNode node, AudioUnitScope scope, const AudioStreamBasicDescription& f) {
        ASSERT_EQ(AudioUnitSetProperty(host.unit(node), kAudioUnitProperty_StreamFormat, scope, 0, &f, sizeof f),
                  noErr);
    };
    setFormat(deinterleaver, kAudioUnitScope_Input, interleavedFormat(rate, 2));
    setFormat(deinterleaver, kAudioUnitScope_Output, deinterleavedFormat(rate, 2));
    for (AUNode node : host.effects) {
        setFormat(node, kAudioUnitScope_Input, deinterleavedFormat(rate, 2));
        setFormat(node, kAudioUnitScope_Output, deinterleavedFormat(rate, 2));
    }
    setFormat(interleaver, kAudioUnitScope_Input, deinterleavedFormat(rate, 2));
    setFormat(interleaver, kAudioUnitScope_Output, interleavedFormat(rate, 2));
    // Chains the nodes in the order given: with a gain and a probe the path is 2 -> 3 -> 4 -> 1,
    // and with no effects 2 -> 1. The deinterleaver's input stays open for the test's render
    // callback, and rendering the interleaver pulls sound through the whole chain.
    AUNode from = deinterleaver;
    for (AUNode node : host.effects) {
        ASSERT_EQ(AUGraphConnectNodeInput(host.graph, from, 0, node, 0), noErr);
        from = node;
    }
    ASSERT_EQ(AUGraphConnectNodeInput(host.graph, from, 0, interleaver, 0), noErr);
}

}  // namespace kw::test
