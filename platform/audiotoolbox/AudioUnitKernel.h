// The processing of a registered unit. Whoever registers a component (AudioComponentRegister)
// gives a factory of these; the layer does the rest of a unit's work around it: buses,
// formats, the common properties, pulling the inputs and checking the buffers.
#pragma once

#include <span>

#include "platform/audiotoolbox/AudioUnit.h"

namespace kw::audiotoolbox {

class AudioUnitKernel {
public:
    virtual ~AudioUnitKernel() = default;

    virtual UInt32 inputBusCount() const { return 1; }
    virtual UInt32 outputBusCount() const { return 1; }

    // Whether a bus may take this format; asked after the layer checked that it is native
    // 32-bit float linear PCM.
    virtual bool acceptsFormat(AudioUnitScope scope, AudioUnitElement bus,
                               const AudioStreamBasicDescription& format) const {
        return true;
    }
    // Whether the sample-rate property of a scope is writable.
    virtual bool isSampleRateWritable(AudioUnitScope scope) const { return true; }

    // The formats are fixed from here until uninitialize: check that they fit together and
    // make what render needs for slices of up to maxFrames. The default takes every input and
    // output in one and the same format, as an effect does.
    virtual OSStatus initialize(std::span<const AudioStreamBasicDescription> inputs,
                                std::span<const AudioStreamBasicDescription> outputs, UInt32 maxFrames);
    virtual void uninitialize() {}

    // One slice: `inputs` holds every input bus, pulled already, in its bus format; `output`
    // has the buffers of the output bus, with room for `frames` frames. Runs on the rendering
    // thread: no allocation, no lock, no I/O.
    virtual OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp& timeStamp,
                            AudioUnitElement outputBus, UInt32 frames, std::span<const AudioBufferList* const> inputs,
                            AudioBufferList& output) = 0;

    // Properties of the unit's own, beyond the common ones; unknown ones are
    // kAudioUnitErr_InvalidProperty. `initialized` tells whether the unit is initialised.
    virtual OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                     UInt32* size, Boolean* writable) const {
        return kAudioUnitErr_InvalidProperty;
    }
    virtual OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                                 UInt32* size) const {
        return kAudioUnitErr_InvalidProperty;
    }
    virtual OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                 const void* data, UInt32 size, bool initialized) {
        return kAudioUnitErr_InvalidProperty;
    }
};

// The number of buffers and the channels per buffer of a format.
inline bool isNonInterleaved(const AudioStreamBasicDescription& f) {
    return f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
}
inline UInt32 bufferCount(const AudioStreamBasicDescription& f) {
    return isNonInterleaved(f) ? f.mChannelsPerFrame : 1;
}
inline UInt32 channelsPerBuffer(const AudioStreamBasicDescription& f) {
    return isNonInterleaved(f) ? 1 : f.mChannelsPerFrame;
}

}  // namespace kw::audiotoolbox
