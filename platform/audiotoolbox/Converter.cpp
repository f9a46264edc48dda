// The built-in format converter ('aufc' 'conv' 'appl'): one input, one output, float samples
// moved between interleaved and non-interleaved layouts, with channels mapped on the way.
//
// Channels: by default output channel k takes input channel k; a mono input feeds every output
// channel; output channels beyond the input's are silent. A channel map
// (kAudioOutputUnitProperty_ChannelMap) names the input channel of each output channel, -1 for
// silence. The converter does not resample: input and output must have the same rate, else
// initialising it fails with kAudioUnitErr_FormatNotSupported (the graph effect always runs a
// graph at the rate of the stream it sits on).
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/audiotoolbox/internal/Records.h"

namespace kw::audiotoolbox {

namespace {

constexpr UInt32 kMaxChannels = 64;

class FormatConverter final : public AudioUnitKernel {
public:
    OSStatus initialize(std::span<const AudioStreamBasicDescription> inputs,
                        std::span<const AudioStreamBasicDescription> outputs, UInt32) override {
        in_ = inputs[0];
        out_ = outputs[0];
        if (in_.mSampleRate != out_.mSampleRate) return kAudioUnitErr_FormatNotSupported;
        const UInt32 ins = in_.mChannelsPerFrame, outs = out_.mChannelsPerFrame;
        if (!map_.empty()) {
            if (map_.size() != outs) return kAudioUnitErr_FormatNotSupported;
            for (SInt32 c : map_)
                if (c >= SInt32(ins)) return kAudioUnitErr_FormatNotSupported;
        }
        route_ = currentMap();
        bool straight = ins == outs;
        for (UInt32 k = 0; k < outs && straight; k++) straight = route_[k] == SInt32(k);
        identity_ = straight && isNonInterleaved(in_) == isNonInterleaved(out_);
        stereo_ = straight && outs == 2 && !identity_;
        return noErr;
    }

    OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp&, AudioUnitElement, UInt32 frames,
                    std::span<const AudioBufferList* const> inputs, AudioBufferList& output) override {
        const AudioBufferList& input = *inputs[0];
        const size_t bytesPerBuffer = size_t(frames) * channelsPerBuffer(out_) * sizeof(float);
        if (identity_) {
            for (UInt32 b = 0; b < output.mNumberBuffers; b++)
                if (output.mBuffers[b].mData != input.mBuffers[b].mData)
                    std::memmove(output.mBuffers[b].mData, input.mBuffers[b].mData, bytesPerBuffer);
            return noErr;
        }
        if (stereo_) {
            // The graph effect's two converters: one pass over the frames for both sides.
            if (isNonInterleaved(out_)) {
                const float* __restrict from = static_cast<const float*>(input.mBuffers[0].mData);
                float* __restrict left = static_cast<float*>(output.mBuffers[0].mData);
                float* __restrict right = static_cast<float*>(output.mBuffers[1].mData);
                for (size_t i = 0; i < frames; i++) {
                    left[i] = from[2 * i];
                    right[i] = from[2 * i + 1];
                }
            } else {
                const float* __restrict left = static_cast<const float*>(input.mBuffers[0].mData);
                const float* __restrict right = static_cast<const float*>(input.mBuffers[1].mData);
                float* __restrict to = static_cast<float*>(output.mBuffers[0].mData);
                for (size_t i = 0; i < frames; i++) {
                    to[2 * i] = left[i];
                    to[2 * i + 1] = right[i];
                }
            }
            return noErr;
        }
        const UInt32 outs = out_.mChannelsPerFrame;
        for (UInt32 k = 0; k < outs; k++) {
            float* to = channelStart(output, out_, k);
            const size_t toStride = channelsPerBuffer(out_);
            SInt32 from = route_[k];
            if (from < 0) {
                for (size_t i = 0; i < frames; i++) to[i * toStride] = 0.0f;
                continue;
            }
            const float* src = channelStart(input, in_, UInt32(from));
            const size_t fromStride = channelsPerBuffer(in_);
            for (size_t i = 0; i < frames; i++) to[i * toStride] = src[i * fromStride];
        }
        return noErr;
    }

    OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, UInt32* size,
                             Boolean* writable) const override {
        if (id != kAudioOutputUnitProperty_ChannelMap) return kAudioUnitErr_InvalidProperty;
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (element != 0) return kAudioUnitErr_InvalidElement;
        *size = UInt32(map_.empty() ? 0 : map_.size() * sizeof(SInt32));
        *writable = 1;
        return noErr;
    }

    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                         UInt32* size) const override {
        UInt32 need = 0;
        Boolean writable;
        if (OSStatus status = getPropertyInfo(id, scope, element, &need, &writable)) return status;
        if (*size < need) return kAudio_ParamError;
        if (need) std::memcpy(data, map_.data(), need);
        *size = need;
        return noErr;
    }

    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         UInt32 size, bool initialized) override {
        UInt32 ignored;
        Boolean writable;
        if (OSStatus status = getPropertyInfo(id, scope, element, &ignored, &writable)) return status;
        if (size % sizeof(SInt32) != 0 || size / sizeof(SInt32) > kMaxChannels)
            return kAudioUnitErr_InvalidPropertyValue;
        std::vector<SInt32> map(size / sizeof(SInt32));
        if (size) std::memcpy(map.data(), data, size);
        for (SInt32 c : map)
            if (c < -1 || c >= SInt32(kMaxChannels)) return kAudioUnitErr_InvalidPropertyValue;
        if (map == map_) return noErr;
        if (initialized) return kAudioUnitErr_Initialized;
        map_ = std::move(map);
        return noErr;
    }

private:
    std::vector<SInt32> currentMap() const {
        if (!map_.empty()) return map_;
        std::vector<SInt32> map(out_.mChannelsPerFrame);
        for (UInt32 k = 0; k < map.size(); k++)
            map[k] = in_.mChannelsPerFrame == 1 ? 0 : k < in_.mChannelsPerFrame ? SInt32(k) : -1;
        return map;
    }

    static float* channelStart(AudioBufferList& list, const AudioStreamBasicDescription& format, UInt32 channel) {
        if (isNonInterleaved(format)) return static_cast<float*>(list.mBuffers[channel].mData);
        return static_cast<float*>(list.mBuffers[0].mData) + channel;
    }
    static const float* channelStart(const AudioBufferList& list, const AudioStreamBasicDescription& format,
                                     UInt32 channel) {
        return channelStart(const_cast<AudioBufferList&>(list), format, channel);
    }

    AudioStreamBasicDescription in_{}, out_{};
    std::vector<SInt32> map_;    // as set; empty: the default
    std::vector<SInt32> route_;  // in use while initialised
    bool identity_ = false;
    bool stereo_ = false;  // stereo in channel order, interleaved on one side only
};

}  // namespace

std::unique_ptr<AudioUnitKernel> makeFormatConverter() { return std::make_unique<FormatConverter>(); }

}  // namespace kw::audiotoolbox
