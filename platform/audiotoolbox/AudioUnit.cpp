// A unit's common work: its properties, initialising, and pull-model rendering.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/audiotoolbox/internal/Records.h"

namespace kw::audiotoolbox {

// Does the work that units share around a kernel, which renders the samples and answers for the
// properties not handled here. Properties set bus formats, slice size and render callbacks.
// Initialising shows the formats to the kernel, then makes a buffer for every bus, large enough
// for the largest slice; those buffers last until the unit is uninitialised, so formats and slice
// size cannot be set to new values in between. Rendering fills each input from its connection or
// callback, recursing up the connections, and calls the kernel last with the pulled lists.
AudioStreamBasicDescription defaultFormat() {
    // Bytes per packet and per frame are 4 although there are two channels: non-interleaved data
    // keeps each channel in its own buffer, where a frame is one 32-bit float.
    return AudioStreamBasicDescription{
        44100.0,
        kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
        4,
        1,
        4,
        2,
        32,
        0};
}

bool isSupportedFloatFormat(const AudioStreamBasicDescription& f) {
    constexpr UInt32 known = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mFormatFlags & kAudioFormatFlagIsFloat)) return false;
    if ((f.mFormatFlags & ~known) != 0 || f.mBitsPerChannel != 32 || f.mFramesPerPacket != 1) return false;
    if (f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > 64) return false;
    // A NaN would slip past the comparison with zero, so the finite test has to catch it.
    if (!std::isfinite(f.mSampleRate) || f.mSampleRate <= 0) return false;
    // The sizes count one buffer, not the whole frame: stereo needs 8 bytes when interleaved and 4
    // when not. Padded frames are refused.
    UInt32 bytesPerFrame = 4 * channelsPerBuffer(f);
    return f.mBytesPerFrame == bytesPerFrame && f.mBytesPerPacket == bytesPerFrame;
}

// Leaves out the reserved field, so formats that differ only there count as the same.
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
           a.mBitsPerChannel == b.mBitsPerChannel;
}

OSStatus AudioUnitKernel::initialize(std::span<const AudioStreamBasicDescription> inputs,
                                     std::span<const AudioStreamBasicDescription> outputs, UInt32) {
    // The first bus, inputs before outputs, is the measure for the rest: an input at 44100 with an
    // output at 48000 is refused. Without buses `first` is null, but then neither loop runs.
    const AudioStreamBasicDescription* first = !inputs.empty() ? &inputs[0] : !outputs.empty() ? &outputs[0] : nullptr;
    for (const auto& f : inputs)
        if (!sameFormat(f, *first)) return kAudioUnitErr_FormatNotSupported;
    for (const auto& f : outputs)
        if (!sameFormat(f, *first)) return kAudioUnitErr_FormatNotSupported;
    return noErr;
}

// Lays the buffers end to end in one block: non-interleaved stereo with 1024 frames takes 2 * 1 *
// 1024 = 2048 floats. With the memory made here, reset allocates nothing while rendering.
void SliceBuffer::make(const AudioStreamBasicDescription& format, UInt32 maxFrames) {
    buffers_ = bufferCount(format);
    channelsPerBuffer_ = channelsPerBuffer(format);
    maxFrames_ = maxFrames;
    samples_ = std::make_unique<float[]>(size_t(buffers_) * channelsPerBuffer_ * maxFrames);
    // The array at the list's end may run past the declared struct, so its size is counted by
    // hand; the maximum keeps room for the whole struct when buffers are few.
    size_t bytes =
        std::max(sizeof(AudioBufferList), offsetof(AudioBufferList, mBuffers) + buffers_ * sizeof(AudioBuffer));
    listMemory_ = std::make_unique<std::byte[]>(bytes);
    list_ = new (listMemory_.get()) AudioBufferList{};
}

void SliceBuffer::clear() {
    samples_.reset();
    listMemory_.reset();
    // The list lived in the memory just released; reset may not be called until make has run
    // again.
    list_ = nullptr;
}

// Rebuilds the whole list for each slice, since a callback may have pointed it elsewhere during
// the last one. Needs make to have run, and frames no larger than its maxFrames. The samples are
// not cleared.
AudioBufferList* SliceBuffer::reset(UInt32 frames) {
    list_->mNumberBuffers = buffers_;
    for (UInt32 b = 0; b < buffers_; b++) {
        AudioBuffer& buffer = list_->mBuffers[b];
        buffer.mNumberChannels = channelsPerBuffer_;
        buffer.mDataByteSize = frames * channelsPerBuffer_ * UInt32(sizeof(float));
        // Buffers are spaced by the largest slice, not this one: with maxFrames 512, buffer 1 of a
        // non-interleaved list starts at float 512 even for 100 frames.
        buffer.mData = samples_.get() + size_t(b) * channelsPerBuffer_ * maxFrames_;
    }
    return list_;
}

// Where changeFormat refuses an initialised unit, this restarts it with the new format. The bus
// must exist. A refused format leaves the unit running as it was; if the restart fails, the new
// format stays and the unit is left uninitialised.
OSStatus setInputFormatForConnection(AudioUnit unit, UInt32 bus, const AudioStreamBasicDescription& format) {
    InputBus& in = unit->inputs[bus];
    if (sameFormat(in.format, format)) return noErr;
    if (!isSupportedFloatFormat(format) || !unit->kernel->acceptsFormat(kAudioUnitScope_Input, bus, format))
        return kAudioUnitErr_FormatNotSupported;
    bool wasInitialized = unit->initialized;
    if (wasInitialized) AudioUnitUninitialize(unit);
    in.format = format;
    return wasInitialized ? AudioUnitInitialize(unit) : noErr;
}

}  // namespace kw::audiotoolbox

using namespace kw::audiotoolbox;

namespace {

// Slices are made when a unit is initialised, for every bus: a bound keeps a wild value from
// taking the memory of the machine.
constexpr UInt32 kMaxFramesPerSliceLimit = 65536;

// The format of a bus named by scope and element.
OSStatus busFormat(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element, AudioStreamBasicDescription** out) {
    // Gives a pointer into the bus itself, so that changeFormat can write through it. The global
    // scope has no format and gets kAudioUnitErr_InvalidScope.
    if (scope == kAudioUnitScope_Input) {
        if (element >= unit->inputs.size()) return kAudioUnitErr_InvalidElement;
        *out = &unit->inputs[element].format;
        return noErr;
    }
    if (scope == kAudioUnitScope_Output) {
        if (element >= unit->outputs.size()) return kAudioUnitErr_InvalidElement;
        *out = &unit->outputs[element].format;
        return noErr;
    }
    return kAudioUnitErr_InvalidScope;
}

OSStatus globalElement(AudioUnitScope scope, AudioUnitElement element) {
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    return element == 0 ? noErr : kAudioUnitErr_InvalidElement;
}

OSStatus inputElement(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element) {
    if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
    return element < unit->inputs.size() ? noErr : kAudioUnitErr_InvalidElement;
}

// A new format for a bus: checked, and refused while initialised unless nothing changes.
OSStatus changeFormat(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element,
                      AudioStreamBasicDescription* format, const AudioStreamBasicDescription& wanted) {
    // The order decides the answer: an unsupported format is reported even while initialised, and
    // setting the present format again succeeds then too.
    if (!isSupportedFloatFormat(wanted) || !unit->kernel->acceptsFormat(scope, element, wanted))
        return kAudioUnitErr_FormatNotSupported;
    if (sameFormat(*format, wanted)) return noErr;
    if (unit->initialized) return kAudioUnitErr_Initialized;
    *format = wanted;
    return noErr;
}

// Checks a buffer list against a format for `frames` frames.
bool fits(const AudioBufferList* list, const AudioStreamBasicDescription& format, UInt32 frames) {
    if (!list || list->mNumberBuffers != bufferCount(format)) return false;
    // For 512 frames of interleaved stereo each buffer needs 512 * 2 * 4 = 4096 bytes; a larger
    // one passes.
    UInt32 bytes = frames * channelsPerBuffer(format) * UInt32(sizeof(float));
    for (UInt32 b = 0; b < list->mNumberBuffers; b++) {
        const AudioBuffer& buffer = list->mBuffers[b];
        if (!buffer.mData || buffer.mDataByteSize < bytes || buffer.mNumberChannels != channelsPerBuffer(format))
            return false;
    }
    return true;
}

}  // namespace

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
    if (!inUnit) return kAudio_ParamError;
    if (inUnit->initialized) return noErr;
    std::vector<AudioStreamBasicDescription> ins, outs;
    try {
        for (const auto& in : inUnit->inputs) ins.push_back(in.format);
        for (const auto& out : inUnit->outputs) outs.push_back(out.format);
        // The kernel can refuse before a slice is made. Its uninitialize is not called from here
        // then, so it has to clean up after itself.
        if (OSStatus status = inUnit->kernel->initialize(ins, outs, inUnit->maxFrames)) return status;
        for (auto& in : inUnit->inputs) in.pull.make(in.format, inUnit->maxFrames);
        for (auto& out : inUnit->outputs) out.own.make(out.format, inUnit->maxFrames);
    } catch (const std::bad_alloc&) {
        // Running out of memory midway takes back the kernel's start and the slices made so far;
        // clearing a slice that was not made does nothing.
        inUnit->kernel->uninitialize();
        for (auto& in : inUnit->inputs) in.pull.clear();
        for (auto& out : inUnit->outputs) out.own.clear();
        return kAudioUnitErr_FailedInitialization;
    }
    inUnit->initialized = true;
    return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
    if (!inUnit) return kAudio_ParamError;
    // AUGraphInitialize relies on this when it undoes a partial start by calling here for every
    // unit.
    if (!inUnit->initialized) return noErr;
    inUnit->kernel->uninitialize();
    for (auto& in : inUnit->inputs) in.pull.clear();
    for (auto& out : inUnit->outputs) out.own.clear();
    inUnit->initialized = false;
    return noErr;
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, UInt32* outDataSize, Boolean* outWritable) {
    if (!inUnit) return kAudio_ParamError;
    UInt32 size = 0;
    bool writable = true;
    AudioStreamBasicDescription* format = nullptr;
    OSStatus status = noErr;
    switch (inID) {
    case kAudioUnitProperty_SampleRate:
        status = busFormat(inUnit, inScope, inElement, &format);
        size = sizeof(Float64);
        writable = inUnit->kernel->isSampleRateWritable(inScope);
        break;
    case kAudioUnitProperty_StreamFormat:
        status = busFormat(inUnit, inScope, inElement, &format);
        size = sizeof(AudioStreamBasicDescription);
        break;
    case kAudioUnitProperty_MaximumFramesPerSlice:
        status = globalElement(inScope, inElement);
        size = sizeof(UInt32);
        break;
    case kAudioUnitProperty_SetRenderCallback:
        status = inputElement(inUnit, inScope, inElement);
        size = sizeof(AURenderCallbackStruct);
        break;
    default: {
        Boolean w = 0;
        status = inUnit->kernel->getPropertyInfo(inID, inScope, inElement, &size, &w);
        writable = w;
    }
    }
    // On failure neither out value is written.
    if (status) return status;
    if (outDataSize) *outDataSize = size;
    if (outWritable) *outWritable = writable;
    return noErr;
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
    if (!inUnit || !outData || !ioDataSize) return kAudio_ParamError;
    // Takes a buffer larger than the value and reports the size used: 16 bytes offered for the
    // sample rate come back as 8. Into a smaller one nothing is written.
    auto give = [&](const void* value, UInt32 size) {
        if (*ioDataSize < size) return kAudio_ParamError;
        std::memcpy(outData, value, size);
        *ioDataSize = size;
        return noErr;
    };
    AudioStreamBasicDescription* format = nullptr;
    switch (inID) {
    case kAudioUnitProperty_SampleRate:
        if (OSStatus status = busFormat(inUnit, inScope, inElement, &format)) return status;
        return give(&format->mSampleRate, sizeof(Float64));
    case kAudioUnitProperty_StreamFormat:
        if (OSStatus status = busFormat(inUnit, inScope, inElement, &format)) return status;
        return give(format, sizeof(AudioStreamBasicDescription));
    case kAudioUnitProperty_MaximumFramesPerSlice:
        if (OSStatus status = globalElement(inScope, inElement)) return status;
        return give(&inUnit->maxFrames, sizeof(UInt32));
    case kAudioUnitProperty_SetRenderCallback:
        if (OSStatus status = inputElement(inUnit, inScope, inElement)) return status;
        // Gives the stored callback even when a connection feeds the input, as applyConnections
        // leaves it in place.
        return give(&inUnit->inputs[inElement].callback, sizeof(AURenderCallbackStruct));
    default: return inUnit->kernel->getProperty(inID, inScope, inElement, outData, ioDataSize);
    }
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
    if (!inUnit || !inData) return kAudio_ParamError;
    AudioStreamBasicDescription* format = nullptr;
    switch (inID) {
    case kAudioUnitProperty_SampleRate: {
        if (OSStatus status = busFormat(inUnit, inScope, inElement, &format)) return status;
        // Setting wants the exact size, unlike reading, which takes a buffer that is large enough.
        if (inDataSize != sizeof(Float64)) return kAudioUnitErr_InvalidPropertyValue;
        if (!inUnit->kernel->isSampleRateWritable(inScope)) return kAudioUnitErr_PropertyNotWritable;
        AudioStreamBasicDescription wanted = *format;
        std::memcpy(&wanted.mSampleRate, inData, sizeof(Float64));
        // Caught here so that a bad rate is reported as an invalid value; changeFormat would call
        // it an unsupported format.
        if (!std::isfinite(wanted.mSampleRate) || wanted.mSampleRate <= 0) return kAudioUnitErr_InvalidPropertyValue;
        return changeFormat(inUnit, inScope, inElement, format, wanted);
    }
    case kAudioUnitProperty_StreamFormat: {
        if (OSStatus status = busFormat(inUnit, inScope, inElement, &format)) return status;
        if (inDataSize != sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
        AudioStreamBasicDescription wanted;
        std::memcpy(&wanted, inData, sizeof wanted);
        return changeFormat(inUnit, inScope, inElement, format, wanted);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        if (OSStatus status = globalElement(inScope, inElement)) return status;
        if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
        UInt32 frames;
        std::memcpy(&frames, inData, sizeof frames);
        if (frames > kMaxFramesPerSliceLimit) return kAudioUnitErr_InvalidPropertyValue;
        // Setting the same value succeeds on an initialised unit; another is refused, since the
        // slices were made for the old one.
        if (frames == inUnit->maxFrames) return noErr;
        if (inUnit->initialized) return kAudioUnitErr_Initialized;
        inUnit->maxFrames = frames;
        return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
        if (OSStatus status = inputElement(inUnit, inScope, inElement)) return status;
        if (inDataSize != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
        InputBus& in = inUnit->inputs[inElement];
        std::memcpy(&in.callback, inData, sizeof in.callback);
        // The last source set wins: a callback replaces a connection on this input until a graph
        // applies its list again. A null inputProc removes a callback but leaves a connection
        // alone. Either is taken while the unit is initialised.
        if (in.callback.inputProc) {
            in.source = InputBus::Source::callback;
            in.upstream = nullptr;
        } else if (in.source == InputBus::Source::callback) {
            in.source = InputBus::Source::none;
        }
        return noErr;
    }
    default: return inUnit->kernel->setProperty(inID, inScope, inElement, inData, inDataSize, inUnit->initialized);
    }
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
    if (!inUnit || !inTimeStamp || !ioData) return kAudio_ParamError;
    if (!inUnit->initialized) return kAudioUnitErr_Uninitialized;
    if (inOutputBusNumber >= inUnit->outputs.size()) return kAudioUnitErr_InvalidElement;
    if (inNumberFrames > inUnit->maxFrames) return kAudioUnitErr_TooManyFramesToProcess;

    OutputBus& out = inUnit->outputs[inOutputBusNumber];
    const UInt32 buffers = bufferCount(out.format), perBuffer = channelsPerBuffer(out.format);
    if (ioData->mNumberBuffers != buffers) return kAudio_ParamError;
    const UInt32 bytes = inNumberFrames * perBuffer * UInt32(sizeof(float));
    AudioBufferList* own = nullptr;
    for (UInt32 b = 0; b < buffers; b++) {
        AudioBuffer& buffer = ioData->mBuffers[b];
        if (buffer.mNumberChannels != perBuffer) return kAudio_ParamError;
        if (!buffer.mData) {
            // Null buffers get the bus's own memory, set up once at the first of them. The samples
            // there last until this memory is used for another render or the unit is
            // uninitialised.
            if (!own) own = out.own.reset(inNumberFrames);
            buffer.mData = own->mBuffers[b].mData;
        } else if (buffer.mDataByteSize < bytes) {
            return kAudio_ParamError;
        }
        // Cut down to what is rendered: a 4096-byte mono buffer asked for 256 frames comes back
        // with 1024.
        buffer.mDataByteSize = bytes;
    }

    // Pull every input; a render callback may point the buffers at memory of its own.
    for (UInt32 i = 0; i < inUnit->inputs.size(); i++) {
        InputBus& in = inUnit->inputs[i];
        AudioBufferList* list = in.pull.reset(inNumberFrames);
        AudioUnitRenderActionFlags pullFlags = 0;
        OSStatus status;
        switch (in.source) {
        case InputBus::Source::connection:
            // Recurses with the same time stamp and frame count, so a source with too small a
            // maxFrames fails the whole render. Nothing is kept between pulls: a source feeding
            // two inputs renders once for each.
            status = AudioUnitRender(in.upstream, &pullFlags, inTimeStamp, in.upstreamBus, inNumberFrames, list);
            break;
        case InputBus::Source::callback:
            status =
                in.callback.inputProc(in.callback.inputProcRefCon, &pullFlags, inTimeStamp, i, inNumberFrames, list);
            break;
        // One unfed input fails the render; it is not taken as silence.
        default: return kAudioUnitErr_NoConnection;
        }
        if (status) return status;
        // The source had the list to write to: a callback may swap the pointers but must keep the
        // buffer count, the channels and enough bytes.
        if (!fits(list, in.format, inNumberFrames)) return kAudio_ParamError;
        inUnit->pulled[i] = list;
    }
    // Stands in when the caller passes no flags, so the kernel gets a pointer it can write
    // through.
    AudioUnitRenderActionFlags none = 0;
    return inUnit->kernel->render(ioActionFlags ? ioActionFlags : &none, *inTimeStamp, inOutputBusNumber,
                                  inNumberFrames, inUnit->pulled, *ioData);
}
