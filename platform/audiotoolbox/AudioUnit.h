// Audio units: components found in a registry, instances of them (units) with buses, stream
// formats and properties, and pull-model rendering.
//
// A unit has input and output buses (elements). Each bus has a stream format; the layer takes
// 32-bit native float linear PCM, interleaved (one buffer of all channels) or non-interleaved
// (one buffer per channel). A unit renders on demand: AudioUnitRender on an output bus first
// pulls every input bus (from the unit it is connected to, or from the render callback set on
// it), then lets the unit's processing turn those inputs into the output.
//
// Properties (selector, scope, element) the layer knows for every unit:
//   kAudioUnitProperty_SampleRate (Float64)       input and output scopes; writable unless the
//                                                 unit says otherwise; changes the bus format's rate
//   kAudioUnitProperty_StreamFormat (ASBD)        input and output scopes; writable
//   kAudioUnitProperty_MaximumFramesPerSlice      global scope; UInt32 up to 65536; 4096 until set
//   kAudioUnitProperty_SetRenderCallback          input scope; AURenderCallbackStruct; writable
//                                                 (a callback with no procedure clears it)
// Formats and the maximum slice can change only while the unit is not initialised
// (kAudioUnitErr_Initialized otherwise, unless the value is unchanged); a render callback can
// be set at any time. A unit may know further properties of its own.
//
// Threads: property calls, initialising and disposing may be made from any thread, but not at
// the same time as another call on the same unit, nor while that unit (or a graph it belongs
// to) renders: whoever renders a unit serialises its changes with its rendering. Rendering
// allocates nothing, takes no lock and does no I/O: every buffer a unit needs is made when it
// is initialised, for slices of up to its maximum frames.
//
// A disposed unit must not be named again, as on every platform of this interface.
#pragma once

#include <functional>
#include <memory>

#include "platform/coreaudio/CoreAudioTypes.h"

using UInt64 = uint64_t;
using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitRenderActionFlags = UInt32;
using AUNode = SInt32;

// ---- components ------------------------------------------------------------------------------
struct AudioComponentDescription {
    UInt32 componentType;
    UInt32 componentSubType;
    UInt32 componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
};

struct AudioComponentRecord;
struct AudioUnitRecord;
using AudioComponent = AudioComponentRecord*;
using AudioComponentInstance = AudioUnitRecord*;
using AudioUnit = AudioComponentInstance;

inline constexpr UInt32 kAudioUnitType_FormatConverter = kwFourCC("aufc");
inline constexpr UInt32 kAudioUnitType_Effect = kwFourCC("aufx");
inline constexpr UInt32 kAudioUnitSubType_AUConverter = kwFourCC("conv");
inline constexpr UInt32 kAudioUnitManufacturer_Apple = kwFourCC("appl");
// A component that only a search naming it in full finds.
inline constexpr UInt32 kAudioComponentFlag_Unsearchable = 1;

// ---- scopes, properties, time stamps, callbacks -----------------------------------------------
inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_SampleRate = 2;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
// The converter's channel map: one SInt32 per output channel, the input channel it takes, or
// -1 for silence; reads empty while none is set. Global scope.
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_ChannelMap = 2002;

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr UInt32 kAudioTimeStampRateScalarValid = 1u << 2;

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    UInt32 mFlags;
    UInt32 mReserved;
};

// Fills ioData with inNumberFrames frames for bus inBusNumber of the unit it is set on. The
// buffers come with room of the unit's own; a callback may instead point them at its data.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                      AudioBufferList* ioData);
struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void* inputProcRefCon;
};

// ---- status codes ----------------------------------------------------------------------------
inline constexpr OSStatus kAudio_ParamError = -50;
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr OSStatus kAudioUnitErr_Initialized = -10849;

namespace kw::audiotoolbox {
class AudioUnitKernel;
using AudioUnitKernelFactory = std::function<std::unique_ptr<AudioUnitKernel>()>;
}  // namespace kw::audiotoolbox

// ---- the component registry ------------------------------------------------------------------
// Registers a unit that hosts and tests supply: `factory` makes the processing of each new
// instance (see AudioUnitKernel.h). Components live as long as the process. The built-in format
// converter ('aufc' 'conv' 'appl', flags 0) is always registered first.
AudioComponent AudioComponentRegister(const AudioComponentDescription* inDesc, const char* inName, UInt32 inVersion,
                                      kw::audiotoolbox::AudioUnitKernelFactory inFactory);
// The next component after inComponent (from the first when null) that matches: every non-zero
// type, subtype and manufacturer equal, and the flags equal under the flags mask. A component
// with kAudioComponentFlag_Unsearchable is found only by a description that names its type,
// subtype and manufacturer.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc);
OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc);
// The registered name; empty for null.
const char* AudioComponentGetName(AudioComponent inComponent);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);
AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance);

// ---- units -----------------------------------------------------------------------------------
// Checks the formats and makes the buffers for rendering. Initialising an initialised unit
// does nothing and succeeds.
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
// Size and writability of a property; either out pointer may be null.
OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, UInt32* outDataSize, Boolean* outWritable);
// *ioDataSize: the room at outData, then the size written.
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
// Renders inNumberFrames frames (at most the maximum frames per slice) of output bus
// inOutputBusNumber into ioData, which must have the bus format's buffers. A buffer whose mData
// is null is pointed at the unit's own memory, valid until the next render.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData);
