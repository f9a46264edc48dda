// The property calls of the audio object model: sizes, reads, writes, presence tests and
// listener blocks, on the system object (device list, default output device) and on each
// device (see CoreAudioTypes.h for the selectors).
//
// String properties ('lnam', 'uid ', the string out of 'lscn') give an AudioStringRef (one
// 8-byte reference) that the caller releases with AudioStringRelease. 'name' gives a C string.
//
// Threads: every call may be made from any thread. Listener blocks run on the queue given at
// registration (a private serial queue when none is given), once per change, and never after
// AudioObjectRemovePropertyListenerBlock has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/coreaudio/CoreAudioTypes.h"
#include "platform/dispatch/dispatch.h"

// ---- strings -----------------------------------------------------------------------------------
struct AudioString;
using AudioStringRef = const AudioString*;

AudioStringRef AudioStringCreate(std::string_view utf8);
// The text as UTF-8; the empty string for null.
const std::string& AudioStringGetUTF8(AudioStringRef string);
void AudioStringRelease(AudioStringRef string);

// ---- listener blocks ---------------------------------------------------------------------------
// A block with an identity: copies are the same block, so the block that was added is the one
// that removal names, as with the platform's blocks.
class AudioObjectPropertyListenerBlock final {
public:
    using Function = std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;

    AudioObjectPropertyListenerBlock() = default;
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, AudioObjectPropertyListenerBlock> &&
                                          std::is_invocable_v<F&, UInt32, const AudioObjectPropertyAddress*>>>
    AudioObjectPropertyListenerBlock(F&& function)
        : function_(std::make_shared<const Function>(std::forward<F>(function))) {}

    void operator()(UInt32 count, const AudioObjectPropertyAddress* addresses) const {
        if (function_ && *function_) (*function_)(count, addresses);
    }
    explicit operator bool() const { return function_ && *function_; }
    bool operator==(const AudioObjectPropertyListenerBlock& other) const { return function_ == other.function_; }

private:
    std::shared_ptr<const Function> function_;
};

// ---- property calls ----------------------------------------------------------------------------
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
// Reads at most *ioDataSize bytes and stores the size read there. Fixed-size values need the
// whole size; lists are cut to whole entries.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);
