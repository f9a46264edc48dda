// Units on their own: the component registry, the format converter's layouts and channel
// maps, the common properties with their scopes and writability, and rendering's checks.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/audiotoolbox/test_units.h"

using namespace kw::test;

namespace {

// A unit made from a description, disposed with the test.
struct Unit {
    AudioUnit unit = nullptr;
    // Registers first, or the lookup could not find the test units. The check is an EXPECT because
    // gtest's ASSERT macros return from the function and cannot be used in a constructor. The unit
    // is left uninitialised, so a test can still set formats, maps and slice size.
    explicit Unit(const AudioComponentDescription& d) {
        registerTestUnits();
        EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit), noErr);
    }
    ~Unit() { AudioComponentInstanceDispose(unit); }
    OSStatus setFormat(AudioUnitScope scope, const AudioStreamBasicDescription& f) {
        return AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, 0, &f, sizeof f);
    }
};

// The input a render callback hands out: one vector per buffer. `copy` fills the unit's own
// buffers; otherwise the callback points them at these vectors.
struct Source {
    // Each vector must hold at least frames times channels floats for the largest render. Without
    // `copy` the unit reads straight from this memory, so it must stay alive and unresized during
    // the render.
    std::vector<std::vector<float>> buffers;
    bool copy = false;
    // Any other value is returned at once, before a buffer is touched.
    OSStatus status = noErr;
    UInt32 reportBytes = 0;  // not 0: the byte size the callback claims to have filled
    // No test renders bus 99, so reading 0 later proves that the callback ran.
    UInt32 lastBus = 99;
    double lastSampleTime = -1;

    static OSStatus render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, UInt32 bus,
                           UInt32 frames, AudioBufferList* io) {
        auto& self = *static_cast<Source*>(refCon);
        self.lastBus = bus;
        self.lastSampleTime = time->mSampleTime;
        if (self.status) return self.status;
        // A wrong layout fails the render here instead of indexing past the vectors: an
        // interleaved source has one buffer, a deinterleaved stereo one has two.
        if (io->mNumberBuffers != self.buffers.size()) return kAudioUnitErr_FormatNotSupported;
        for (UInt32 b = 0; b < io->mNumberBuffers; b++) {
            auto& src = self.buffers[b];
            // Interleaved stereo has two channels in its buffer, so 300 frames are 2400 bytes; a
            // deinterleaved buffer has one, so 1200.
            UInt32 bytes = frames * io->mBuffers[b].mNumberChannels * 4;
            if (self.copy)
                std::memcpy(io->mBuffers[b].mData, src.data(), bytes);
            else
                io->mBuffers[b].mData = src.data();
            io->mBuffers[b].mDataByteSize = self.reportBytes ? self.reportBytes : bytes;
        }
        return noErr;
    }
    // The unit is given the address of this Source, so the Source must not move or die while the
    // unit can still render. A failed ASSERT leaves only this method, and the test goes on.
    void attach(AudioUnit unit, UInt32 bus = 0) {
        AURenderCallbackStruct cb{render, this};
        ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, bus, &cb,
                                       sizeof cb),
                  noErr);
    }
};

AudioTimeStamp sampleTime(double t) {
    AudioTimeStamp ts{};
    ts.mSampleTime = t;
    // Tells the reader that only the sample time is filled in; the other fields stay zero.
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    return ts;
}

// Renders `frames` of output bus 0 into the unit's own memory; answers each buffer's samples.
std::vector<std::vector<float>> renderOwn(AudioUnit unit, UInt32 buffers, UInt32 frames, OSStatus* status = nullptr) {
    // The list type already contains one buffer, so this leaves room for one more than is needed.
    std::vector<std::byte> memory(sizeof(AudioBufferList) + buffers * sizeof(AudioBuffer));
    auto* list = reinterpret_cast<AudioBufferList*>(memory.data());
    AudioStreamBasicDescription f;
    UInt32 size = sizeof f;
    // The output format decides how many channels each buffer carries: one buffer of two for
    // interleaved stereo, two buffers of one for deinterleaved. The null data pointers then ask
    // the unit to render into its own memory.
    AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, &size);
    list->mNumberBuffers = buffers;
    for (UInt32 b = 0; b < buffers; b++) list->mBuffers[b] = {kw::audiotoolbox::channelsPerBuffer(f), 0, nullptr};
    AudioTimeStamp ts = sampleTime(0);
    AudioUnitRenderActionFlags flags = 0;
    OSStatus s = AudioUnitRender(unit, &flags, &ts, 0, frames, list);
    if (status) *status = s;
    std::vector<std::vector<float>> out;
    // A failed render answers an empty vector, so callers check the status or the size before they
    // index the result.
    if (s) return out;
    // Copies the samples out, since the memory belongs to the unit and a later render may reuse
    // it. The length comes from the byte size the unit reported, not from `frames`: 2400 bytes
    // become 600 floats.
    for (UInt32 b = 0; b < buffers; b++) {
        auto* p = static_cast<float*>(list->mBuffers[b].mData);
        out.emplace_back(p, p + list->mBuffers[b].mDataByteSize / 4);
    }
    return out;
}

TEST(Registry, FindsComponentsByTheirDescription) {
    registerTestUnits();
    AudioComponent converter = AudioComponentFindNext(nullptr, &kConverterUnit);
    ASSERT_NE(converter, nullptr);
    EXPECT_STREQ(AudioComponentGetName(converter), "Format Converter");
    struct Case {
        AudioComponentDescription want;
        AudioComponent expected;
    };
    // A zero type, subtype or manufacturer matches anything. The last field is a mask that picks
    // which flag bits are compared: with mask 1 the converter matches when bit 0 is wanted clear
    // and fails when it is wanted set. The last case shows that wildcards elsewhere do not rescue
    // a subtype nobody registered.
    const Case cases[] = {
        {{kAudioUnitType_FormatConverter, 0, 0, 0, 0}, converter},  // wildcards
        {{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter, kAudioUnitManufacturer_Apple, 0, 1},
         converter},
        {{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter, kAudioUnitManufacturer_Apple, 1, 1}, nullptr},
        {{kAudioUnitType_FormatConverter, kwFourCC("none"), 0, 0, 0}, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(AudioComponentFindNext(nullptr, &c.want), c.expected);

    // An unsearchable component is found only by its full description.
    AudioComponentDescription hidden{kAudioUnitType_Effect, kwFourCC("hide"), kTestManufacturer,
                                     kAudioComponentFlag_Unsearchable, 0};
    AudioComponent h = AudioComponentRegister(&hidden, "Hidden", 1, [] { return std::make_unique<GainKernel>(); });
    // The search still succeeds without the flag: type, subtype and manufacturer are all given,
    // and the zero mask compares no flags.
    hidden.componentFlags = 0;
    EXPECT_EQ(AudioComponentFindNext(nullptr, &hidden), h);
    AudioComponentDescription anyEffect{kAudioUnitType_Effect, 0, kTestManufacturer, 0, 0};
    // Passing the last find continues the search behind it, and null ends the walk. The zero
    // subtype makes this a wildcard search, which must skip the hidden component.
    for (AudioComponent c = AudioComponentFindNext(nullptr, &anyEffect); c; c = AudioComponentFindNext(c, &anyEffect))
        EXPECT_NE(c, h) << AudioComponentGetName(c);
    AudioComponentDescription got;
    ASSERT_EQ(AudioComponentGetDescription(h, &got), noErr);
    // The component reports the flags it was registered with, although the local description was
    // cleared afterwards.
    EXPECT_EQ(got.componentFlags, kAudioComponentFlag_Unsearchable);
}

TEST(Converter, DeinterleavesAndInterleavesExactly) {
    const UInt32 frames = 300;
    std::vector<float> interleaved(2 * frames);
    // 600 different values from -0.3 up to about 0.3, so a swapped, shifted or repeated sample
    // cannot go unnoticed.
    for (size_t i = 0; i < interleaved.size(); i++) interleaved[i] = float(i) * 0.001f - 0.3f;

    Unit split(kConverterUnit);
    ASSERT_EQ(split.setFormat(kAudioUnitScope_Input, interleavedFormat(48000, 2)), noErr);
    ASSERT_EQ(split.setFormat(kAudioUnitScope_Output, deinterleavedFormat(48000, 2)), noErr);
    Source in{{interleaved}};
    in.attach(split.unit);
    ASSERT_EQ(AudioUnitInitialize(split.unit), noErr);
    auto sides = renderOwn(split.unit, 2, frames);
    ASSERT_EQ(sides.size(), 2u);
    // Compared for exact equality, because the conversion only moves samples. Frame 10 takes its
    // left side from index 20 and its right side from 21.
    for (UInt32 i = 0; i < frames; i++) {
        ASSERT_EQ(sides[0][i], interleaved[2 * i]);
        ASSERT_EQ(sides[1][i], interleaved[2 * i + 1]);
    }

    Unit join(kConverterUnit);
    ASSERT_EQ(join.setFormat(kAudioUnitScope_Input, deinterleavedFormat(48000, 2)), noErr);
    ASSERT_EQ(join.setFormat(kAudioUnitScope_Output, interleavedFormat(48000, 2)), noErr);
    // Feeds the split result back in, so the join must return the very first input. `copy` is on
    // here, which also exercises a callback that fills the unit's buffers, where the split was
    // given pointers.
    Source back{sides, true};
    back.attach(join.unit);
    ASSERT_EQ(AudioUnitInitialize(join.unit), noErr);
    auto whole = renderOwn(join.unit, 1, frames);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], interleaved);
}

TEST(Converter, MapsChannels) {
    struct Case {
        const char* what;
        UInt32 ins, outs;
        std::vector<SInt32> map;      // empty: the default
        std::vector<float> expected;  // one interleaved frame out of input frame {1, 2, 3...}
    };
    // A map has one entry per output channel: the index of the input channel to take, or -1 for
    // silence. From the frame {1, 2}, the map {1, 0} gives {2, 1} and {-1, 0} gives {0, 1}. With
    // no map, mono goes to both sides, and otherwise output n takes input n or stays silent if
    // there is none.
    const Case cases[] = {
        {"mono feeds both sides", 1, 2, {}, {1, 1}},
        {"extra input channels are left out", 3, 2, {}, {1, 2}},
        {"missing input channels are silent", 2, 3, {}, {1, 2, 0}},
        {"a map swaps the sides", 2, 2, {1, 0}, {2, 1}},
        {"a map silences a side", 2, 2, {-1, 0}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Unit conv(kConverterUnit);
        ASSERT_EQ(conv.setFormat(kAudioUnitScope_Input, interleavedFormat(44100, c.ins)), noErr);
        ASSERT_EQ(conv.setFormat(kAudioUnitScope_Output, interleavedFormat(44100, c.outs)), noErr);
        // The property is left alone for the default cases, as an empty map is not the same
        // request. Its size is given in bytes, so two entries are 8.
        if (!c.map.empty()) {
            ASSERT_EQ(AudioUnitSetProperty(conv.unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Global, 0,
                                           c.map.data(), UInt32(c.map.size() * 4)),
                      noErr);
        }
        std::vector<float> frame(c.ins);
        // Channels count from 1, so a 0 in the output can only mean silence.
        for (UInt32 i = 0; i < c.ins; i++) frame[i] = float(i + 1);
        Source in{{frame}};
        in.attach(conv.unit);
        ASSERT_EQ(AudioUnitInitialize(conv.unit), noErr);
        auto out = renderOwn(conv.unit, 1, 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.expected);
    }
}

TEST(Converter, RefusesToInitialiseBetweenRatesOrWithAMapThatDoesNotFit) {
    Unit rates(kConverterUnit);
    ASSERT_EQ(rates.setFormat(kAudioUnitScope_Input, interleavedFormat(44100, 2)), noErr);
    ASSERT_EQ(rates.setFormat(kAudioUnitScope_Output, interleavedFormat(48000, 2)), noErr);
    // Each format is accepted by itself; only initialising compares the two sides. The formats can
    // therefore be set in either order, and the mismatch of 44100 and 48000 shows up here.
    EXPECT_EQ(AudioUnitInitialize(rates.unit), kAudioUnitErr_FormatNotSupported);

    Unit mapped(kConverterUnit);
    // Entry 5 names an input channel the unit does not have. Setting the map still succeeds, and
    // the fit is checked on initialising, when both formats are settled.
    const SInt32 map[] = {0, 5};
    ASSERT_EQ(AudioUnitSetProperty(mapped.unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Global, 0, map,
                                   sizeof map),
              noErr);
    EXPECT_EQ(AudioUnitInitialize(mapped.unit), kAudioUnitErr_FormatNotSupported);
}

TEST(Properties, AnswerForTheirScopesAndElements) {
    Unit gain(kGainUnit);
    struct Case {
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        OSStatus expected;
        UInt32 size;
    };
    // Sizes are those of the values: 8 for a Float64 rate, 40 for a stream format, 16 for a
    // callback struct of two 64-bit pointers, 4 for a UInt32 or Float32. A known property in the
    // wrong scope gives InvalidScope and a bus that does not exist gives InvalidElement, while a
    // property the unit lacks gives InvalidProperty. The channel map belongs to the converter, so
    // the gain unit lacks it. The kGainProperty row is the one that GainKernel answers.
    const Case cases[] = {
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, noErr, 8},
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, noErr, 8},
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidScope, 0},
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 1, kAudioUnitErr_InvalidElement, 0},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, noErr, 40},
        {kAudioUnitProperty_StreamFormat, 7, 0, kAudioUnitErr_InvalidScope, 0},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, noErr, 4},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Output, 0, kAudioUnitErr_InvalidScope, 0},
        {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, noErr, 16},
        {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Output, 0, kAudioUnitErr_InvalidScope, 0},
        {kGainProperty, kAudioUnitScope_Global, 0, noErr, 4},
        {kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0},
        {12345, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0},
    };
    for (const auto& c : cases) {
        UInt32 size = 0;
        Boolean writable = 0;
        EXPECT_EQ(AudioUnitGetPropertyInfo(gain.unit, c.id, c.scope, c.element, &size, &writable), c.expected)
            << "property " << c.id << " scope " << c.scope << " element " << c.element;
        // Size and writability mean something only after a successful call, so the refused cases
        // stop at the status.
        if (c.expected == noErr) {
            EXPECT_EQ(size, c.size) << "property " << c.id;
            EXPECT_TRUE(writable) << "property " << c.id;
        }
    }

    // A unit may keep its sample rates to itself: reported read-only and refused.
    Unit fixed(kFixedRateUnit);
    // Starts at 1, so the false checked below must have been written by the call. The size is not
    // wanted and is passed as null.
    Boolean writable = 1;
    ASSERT_EQ(AudioUnitGetPropertyInfo(fixed.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, nullptr,
                                       &writable),
              noErr);
    EXPECT_FALSE(writable);
    // A perfectly valid rate, so the refusal comes from FixedRateKernel::isSampleRateWritable and
    // not from the value.
    Float64 rate = 48000;
    EXPECT_EQ(
        AudioUnitSetProperty(fixed.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate, sizeof rate),
        kAudioUnitErr_PropertyNotWritable);
}

TEST(Properties, SampleRateChangesTheBusFormat) {
    Unit gain(kGainUnit);
    Float64 rate = 96000;
    ASSERT_EQ(
        AudioUnitSetProperty(gain.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, &rate, sizeof rate),
        noErr);
    AudioStreamBasicDescription f;
    UInt32 size = sizeof f;
    ASSERT_EQ(AudioUnitGetProperty(gain.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, &size),
              noErr);
    // The rate is part of the bus's stream format: setting it changes that one field and keeps the
    // two channels.
    EXPECT_EQ(f.mSampleRate, 96000);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    // The size is read and written by the call: the room available going in, the bytes stored
    // coming out. It is set again before each use.
    size = sizeof f;
    ASSERT_EQ(AudioUnitGetProperty(gain.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, &size),
              noErr);
    EXPECT_EQ(f.mSampleRate, 44100) << "only the bus that was named";
    // A rate of zero is refused for its value, with another code than a read-only property gives.
    Float64 bad = 0;
    EXPECT_EQ(
        AudioUnitSetProperty(gain.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, &bad, sizeof bad),
        kAudioUnitErr_InvalidPropertyValue);
}

TEST(Properties, FormatsAndSliceSizeAreFixedWhileInitialised) {
    Unit gain(kGainUnit);
    AudioStreamBasicDescription f = deinterleavedFormat(44100, 2);
    // Stored before initialising, so that setting the same `f` again below is truly no change.
    ASSERT_EQ(gain.setFormat(kAudioUnitScope_Input, f), noErr);
    ASSERT_EQ(AudioUnitInitialize(gain.unit), noErr);
    EXPECT_EQ(AudioUnitInitialize(gain.unit), noErr) << "a second initialise does nothing";
    EXPECT_EQ(gain.setFormat(kAudioUnitScope_Input, f), noErr) << "the same format changes nothing";
    EXPECT_EQ(gain.setFormat(kAudioUnitScope_Input, deinterleavedFormat(48000, 2)), kAudioUnitErr_Initialized);
    UInt32 frames = 512;
    EXPECT_EQ(AudioUnitSetProperty(gain.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                   &frames, sizeof frames),
              kAudioUnitErr_Initialized);
    // Eight samples are enough, since nothing in this test renders and the callback is never
    // called.
    Source src{{std::vector<float>(8)}};
    AURenderCallbackStruct cb{Source::render, &src};
    EXPECT_EQ(
        AudioUnitSetProperty(gain.unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb),
        noErr)
        << "a render callback may change at any time";
    // Uninitialising lifts the lock: the slice size refused a moment ago is now accepted.
    ASSERT_EQ(AudioUnitUninitialize(gain.unit), noErr);
    EXPECT_EQ(AudioUnitSetProperty(gain.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                   &frames, sizeof frames),
              noErr);
    // Over a thousand million frames, refused for its value although the unit is uninitialised.
    // The read below still finds 512, so a refused value leaves the old one in place.
    UInt32 wild = 1u << 30;
    EXPECT_EQ(AudioUnitSetProperty(gain.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                   &wild, sizeof wild),
              kAudioUnitErr_InvalidPropertyValue);
    UInt32 read = 0, size = sizeof read;
    ASSERT_EQ(AudioUnitGetProperty(gain.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                   &read, &size),
              noErr);
    EXPECT_EQ(read, 512u);

    // Formats other than native float, and values of the wrong size.
    AudioStreamBasicDescription pcm16{
        44100, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};
    EXPECT_EQ(gain.setFormat(kAudioUnitScope_Input, pcm16), kAudioUnitErr_FormatNotSupported);
    AudioStreamBasicDescription wrongSizes = interleavedFormat(44100, 2);
    // Two interleaved floats need 8 bytes a frame, so 4 contradicts the channel count although the
    // sample type is right.
    wrongSizes.mBytesPerFrame = 4;
    EXPECT_EQ(gain.setFormat(kAudioUnitScope_Input, wrongSizes), kAudioUnitErr_FormatNotSupported);
    // 20 bytes is half a stream format. On setting, a wrong size is an invalid value; on getting,
    // a buffer too small is a parameter error, as the next check shows.
    EXPECT_EQ(AudioUnitSetProperty(gain.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, 20),
              kAudioUnitErr_InvalidPropertyValue);
    UInt32 small = 4;
    EXPECT_EQ(AudioUnitGetProperty(gain.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, &small),
              kAudio_ParamError);
}

TEST(Render, ChecksStateSizesAndInputs) {
    Unit gain(kGainUnit);
    // Filled by every renderOwn call below. The checks build on each other: the unit is first
    // uninitialised, then without input, then given a source, so their order matters.
    OSStatus status;
    renderOwn(gain.unit, 2, 16, &status);
    EXPECT_EQ(status, kAudioUnitErr_Uninitialized);

    // Must come before initialising, which fixes the slice size.
    UInt32 max = 256;
    ASSERT_EQ(AudioUnitSetProperty(gain.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &max,
                                   sizeof max),
              noErr);
    ASSERT_EQ(AudioUnitInitialize(gain.unit), noErr);
    renderOwn(gain.unit, 2, 16, &status);
    EXPECT_EQ(status, kAudioUnitErr_NoConnection);

    // 300 samples a side, more than the 257 asked for next, so that refusal comes from the unit's
    // limit of 256 and not from a short source.
    Source src{{std::vector<float>(300, 0.5f), std::vector<float>(300, -0.5f)}};
    src.attach(gain.unit);
    renderOwn(gain.unit, 2, 257, &status);
    EXPECT_EQ(status, kAudioUnitErr_TooManyFramesToProcess);
    renderOwn(gain.unit, 1, 16, &status);
    EXPECT_EQ(status, kAudio_ParamError) << "one buffer for a two-buffer format";

    // Exactly the limit is still allowed. The gain was never set and is 1, so the samples come out
    // unchanged.
    auto out = renderOwn(gain.unit, 2, 256, &status);
    ASSERT_EQ(status, noErr);
    EXPECT_EQ(out[0], std::vector<float>(256, 0.5f));
    EXPECT_EQ(out[1], std::vector<float>(256, -0.5f));
    EXPECT_EQ(src.lastBus, 0u);

    src.status = -77;
    renderOwn(gain.unit, 2, 16, &status);
    EXPECT_EQ(status, -77) << "the callback's failure is the render's";
    // Cleared again, or the callback would return -77 before it reached the byte size under test.
    src.status = noErr;
    // Claims 4 bytes, one sample, where 16 frames need 64.
    src.reportBytes = 4;
    renderOwn(gain.unit, 2, 16, &status);
    EXPECT_EQ(status, kAudio_ParamError) << "a callback that fills less than asked fails the render";
}

TEST(Render, RendersIntoTheCallersBuffersAndPassesTheTimeStampOn) {
    Unit gain(kGainUnit);
    Float32 half = 0.5f;
    ASSERT_EQ(AudioUnitSetProperty(gain.unit, kGainProperty, kAudioUnitScope_Global, 0, &half, sizeof half), noErr);
    Source src{{std::vector<float>(64, 1.0f), std::vector<float>(64, 2.0f)}};
    src.attach(gain.unit);
    ASSERT_EQ(AudioUnitInitialize(gain.unit), noErr);
    // 9 is neither an input nor an expected output, so any sample the render did not write is easy
    // to see.
    std::vector<float> left(64, 9.0f), right(64, 9.0f);
    std::vector<std::byte> memory(sizeof(AudioBufferList) + sizeof(AudioBuffer));
    auto* list = reinterpret_cast<AudioBufferList*>(memory.data());
    list->mNumberBuffers = 2;
    // Given a data pointer, the unit renders there. The size going in is the room available, 256
    // bytes, more than the 160 that 40 frames need.
    list->mBuffers[0] = {1, 64 * 4, left.data()};
    list->mBuffers[1] = {1, 64 * 4, right.data()};
    AudioTimeStamp ts = sampleTime(12345);
    ASSERT_EQ(AudioUnitRender(gain.unit, nullptr, &ts, 0, 40, list), noErr);
    EXPECT_EQ(list->mBuffers[0].mData, left.data());
    // Coming back, the size tells what was written: 40 floats, no longer the 64 there is room for.
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 40u * 4);
    EXPECT_EQ(left[39], 0.5f);
    EXPECT_EQ(right[39], 1.0f);
    EXPECT_EQ(left[40], 9.0f) << "nothing past the frames asked for";
    EXPECT_EQ(src.lastSampleTime, 12345);
    // Room for 4 samples where 40 are asked for. The size has to be checked against the request,
    // since the unit cannot tell how long the memory really is.
    list->mBuffers[0].mDataByteSize = 16;
    EXPECT_EQ(AudioUnitRender(gain.unit, nullptr, &ts, 0, 40, list), kAudio_ParamError) << "a buffer too small";
}

TEST(StatusTexts, NameTheCode) {
    EXPECT_EQ(
        OSStatusErrorDescription(kAudioUnitErr_FormatNotSupported),
        "Error Domain=NSOSStatusErrorDomain Code=-10868 \"kAudioUnitErr_FormatNotSupported: the stream format is not "
        "supported\"");
    // A code whose four bytes are printable characters is shown as those characters in quotes. The
    // bytes of -4242 are not, and it has no name, so it gets the general text.
    EXPECT_EQ(OSStatusErrorText(OSStatus(kwFourCC("what"))), "'what'");
    EXPECT_EQ(OSStatusErrorText(-4242), "unknown error");
}

}  // namespace
