// The records behind the layer's handles: a registered component, and a unit with its buses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audiotoolbox/AudioUnitKernel.h"

struct AudioComponentRecord {
    AudioComponentDescription description{};
    std::string name;
    UInt32 version = 0;
    kw::audiotoolbox::AudioUnitKernelFactory factory;
};

namespace kw::audiotoolbox {

// Memory for one bus's slice: the samples and a buffer list over them. Made when the unit is
// initialised; `reset` points the list at the memory again before each pull, since a render
// callback may have pointed it elsewhere.
class SliceBuffer final {
public:
    void make(const AudioStreamBasicDescription& format, UInt32 maxFrames);
    void clear();
    AudioBufferList* reset(UInt32 frames);
    AudioBufferList* list() { return list_; }

private:
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<std::byte[]> listMemory_;
    AudioBufferList* list_ = nullptr;
    UInt32 buffers_ = 0, channelsPerBuffer_ = 0, maxFrames_ = 0;
};

struct InputBus {
    enum class Source { none, connection, callback };
    AudioStreamBasicDescription format{};
    Source source = Source::none;
    AudioUnitRecord* upstream = nullptr;  // a connection: the unit and its output bus
    UInt32 upstreamBus = 0;
    AURenderCallbackStruct callback{};
    SliceBuffer pull;
};

struct OutputBus {
    AudioStreamBasicDescription format{};
    SliceBuffer own;  // for a caller that asks for the unit's memory
};

}  // namespace kw::audiotoolbox

struct AudioUnitRecord {
    AudioComponentRecord* component = nullptr;
    std::unique_ptr<kw::audiotoolbox::AudioUnitKernel> kernel;
    std::vector<kw::audiotoolbox::InputBus> inputs;
    std::vector<kw::audiotoolbox::OutputBus> outputs;
    std::vector<const AudioBufferList*> pulled;  // one per input, filled by each render
    UInt32 maxFrames = 4096;
    bool initialized = false;
};

namespace kw::audiotoolbox {

// The format every bus has until it is set: 44100 Hz stereo, non-interleaved float.
AudioStreamBasicDescription defaultFormat();
// Native 32-bit float linear PCM, packed, with consistent sizes and 1 to 64 channels.
bool isSupportedFloatFormat(const AudioStreamBasicDescription& format);
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);

// Sets a bus format as the graph does when it makes a connection: an initialised unit is
// initialised again around the change.
OSStatus setInputFormatForConnection(AudioUnit unit, UInt32 bus, const AudioStreamBasicDescription& format);

// The processing of the built-in format converter.
std::unique_ptr<AudioUnitKernel> makeFormatConverter();

}  // namespace kw::audiotoolbox
