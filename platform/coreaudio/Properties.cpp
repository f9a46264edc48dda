// The property calls: each property of the system object and of a device, read from and
// written to the model.
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/internal/HogLock.h"
#include "platform/coreaudio/internal/Scripted.h"

// Answers property queries and writes against the shared Hardware model. readProperty decides
// which properties exist and what their values are; the has, settable, size, read and write calls
// all go through it under hardware.mutex, passing a null value when only existence matters. A read
// builds a Value under the lock and copies it to the caller once the lock is released, with
// strings going out as references that the caller must release. A write edits a copy of the device
// state, collects the differences and stores the copy, then switches open outputs to a new rate
// and fires the changes after unlocking. Listener calls are passed on to Hardware after a check of
// the address alone.
struct AudioString {
    std::string text;
};

// Allocates the string with new; whoever ends up with the reference frees it through
// AudioStringRelease.
AudioStringRef AudioStringCreate(std::string_view utf8) { return new AudioString{std::string(utf8)}; }

// A null reference reads as empty text. The fallback is static so that the returned reference
// outlives the call; otherwise the result is valid only until the string is released.
const std::string& AudioStringGetUTF8(AudioStringRef string) {
    static const std::string empty;
    return string ? string->text : empty;
}

// Null is allowed, since deleting a null pointer does nothing. AudioObjectGetPropertyDataSize
// relies on this for values that carry no string.
void AudioStringRelease(AudioStringRef string) { delete string; }

namespace kw::coreaudio {
namespace {

constexpr UInt32 kNameBufferSize = 1024;

// Global and wildcard scopes count as output. With any other scope, such as input, readProperty
// reports output-only properties as unknown and gives an empty stream list.
bool isOutputScope(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeOutput || scope == kAudioObjectPropertyScopeGlobal ||
           scope == kAudioObjectPropertyScopeWildcard;
}

// The value of one property, made once per call: a block of bytes and how it may be cut.
struct Value {
    std::vector<unsigned char> bytes;
    UInt32 entrySize = 0;             // lists are cut to whole entries; 0: the whole value is needed
    // Value does not free this itself: whoever receives a filled Value must either release the
    // string or pass it to the caller.
    AudioStringRef string = nullptr;  // a string value (handed over on a read)

    // Copies the raw bytes, so T must be trivially copyable. An array works too: a UInt32[2] gives
    // 8 bytes. entrySize stays 0, so a read with a smaller buffer fails instead of being cut.
    template <typename T>
    static Value of(const T& value) {
        Value result;
        result.bytes.resize(sizeof(T));
        std::memcpy(result.bytes.data(), &value, sizeof(T));
        return result;
    }
    template <typename T>
    static Value list(const std::vector<T>& values) {
        Value result;
        result.bytes.resize(values.size() * sizeof(T));
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!values.empty()) std::memcpy(result.bytes.data(), values.data(), result.bytes.size());
        result.entrySize = sizeof(T);
        return result;
    }
};

Value layoutValue(const ScriptedChannelLayout& layout) {
    Value result;
    // A header followed by one description per label, so six labels take the header size plus six
    // descriptions. The size is computed by hand because the number of descriptions is known only
    // at run time.
    result.bytes.resize(kAudioChannelLayoutHeaderSize + layout.labels.size() * sizeof(AudioChannelDescription));
    auto* header = reinterpret_cast<AudioChannelLayout*>(result.bytes.data());
    header->mChannelLayoutTag = layout.tag;
    header->mChannelBitmap = layout.bitmap;
    header->mNumberChannelDescriptions = UInt32(layout.labels.size());
    auto* descriptions =
        reinterpret_cast<AudioChannelDescription*>(result.bytes.data() + kAudioChannelLayoutHeaderSize);
    for (size_t i = 0; i < layout.labels.size(); ++i) descriptions[i] = {layout.labels[i], 0, {0, 0, 0}};
    return result;
}

// Reads a property of the model into `value` (hardware lock held). `present` only: answers
// whether the property exists without making its value.
OSStatus readProperty(Hardware& hardware, AudioObjectID object, const AudioObjectPropertyAddress& address,
                      UInt32 qualifierSize, const void* qualifier, Value* value) {
    // On every error path below, value is left without a string, so a caller that gets an error
    // has nothing to release.
    const AudioObjectPropertySelector selector = address.mSelector;
    if (object == kAudioObjectSystemObject) {
        if (selector == kAudioHardwarePropertyDevices) {
            // A null value means that only existence is asked, and the answer comes before any
            // work is done. The later cases follow the same pattern.
            if (!value) return noErr;
            std::vector<AudioObjectID> ids;
            for (auto& device : hardware.devices) ids.push_back(device->id);
            *value = Value::list(ids);
            return noErr;
        }
        if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
            if (value) *value = Value::of(hardware.defaultDevice);
            return noErr;
        }
        // The system object has just the two properties above; scope and element play no part for
        // it.
        return kAudioHardwareUnknownPropertyError;
    }
    auto device = hardware.find(object);
    if (!device) return kAudioHardwareBadObjectError;
    const ScriptedDevice& state = device->state;
    const bool output = isOutputScope(address.mScope);
    const bool main = address.mElement == kAudioObjectPropertyElementMain;

    switch (selector) {
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceName:
        // A device without a name lacks both name properties, rather than having an empty one.
        if (!state.name) return kAudioHardwareUnknownPropertyError;
        if (value) {
            if (selector == kAudioObjectPropertyName) {
                *value = Value::of(AudioStringRef(nullptr));
                // The bytes hold a null reference as a placeholder, so that their size is right
                // for a size query. The read call copies out this string reference in place of
                // those bytes.
                value->string = AudioStringCreate(*state.name);
            } else {
                value->bytes.assign(state.name->begin(), state.name->end());
                // The terminator counts towards the size: a name of 8 bytes is reported as 9.
                value->bytes.push_back(0);
                value->entrySize = 1;
            }
        }
        return noErr;
    case kAudioDevicePropertyDeviceUID:
        if (value) {
            *value = Value::of(AudioStringRef(nullptr));
            value->string = AudioStringCreate(state.uid);
        }
        return noErr;
    case kAudioDevicePropertyTransportType:
        if (value) *value = Value::of(state.transportType);
        return noErr;
    case kAudioDevicePropertyStreams:
        if (value) {
            std::vector<AudioStreamID> streams;
            // A device without output channels, or a query in another scope, gets an empty list
            // and success, not an unknown property.
            if (output && state.channels > 0) streams.push_back(device->stream);
            *value = Value::list(streams);
        }
        return noErr;
    case kAudioDevicePropertyStreamConfiguration:
        if (value) {
            // One interleaved buffer carries all channels; without output there is none. The size
            // is counted from the offset of mBuffers because AudioBufferList itself already
            // includes one buffer, which would make the empty form too large.
            UInt32 buffers = output && state.channels > 0 ? 1 : 0;
            value->bytes.assign(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer), 0);
            auto* list = reinterpret_cast<AudioBufferList*>(value->bytes.data());
            list->mNumberBuffers = buffers;
            if (buffers) list->mBuffers[0] = {state.channels, 0, nullptr};
        }
        return noErr;
    case kAudioDevicePropertyPreferredChannelLayout:
        if (!output || !state.layout || state.channels == 0) return kAudioHardwareUnknownPropertyError;
        if (value) *value = layoutValue(*state.layout);
        return noErr;
    case kAudioDevicePropertyDataSources:
        if (!output || state.dataSources.empty()) return kAudioHardwareUnknownPropertyError;
        if (value) {
            std::vector<UInt32> ids;
            for (auto& source : state.dataSources) ids.push_back(source.id);
            *value = Value::list(ids);
        }
        return noErr;
    case kAudioDevicePropertyDataSource:
        if (!output || state.dataSources.empty()) return kAudioHardwareUnknownPropertyError;
        if (value) *value = Value::of(state.dataSource);
        return noErr;
    // Only existence and the record size are answered here. AudioObjectGetPropertyData looks up
    // the name itself, before its general read path.
    case kAudioDevicePropertyDataSourceNameForIDCFString: {
        if (!output || state.dataSources.empty()) return kAudioHardwareUnknownPropertyError;
        if (!value) return noErr;
        // The qualifier-free form: the id comes in through the translation record.
        *value = Value::of(AudioValueTranslation{});
        (void)qualifierSize;
        (void)qualifier;
        return noErr;
    }
    case kAudioDevicePropertyJackIsConnected: {
        if (!output) return kAudioHardwareUnknownPropertyError;
        std::optional<bool> jack = device->jack();
        // An empty optional means that there is no jack state to report, so the property does not
        // exist. A jack with nothing plugged in does exist and reads as 0.
        if (!jack) return kAudioHardwareUnknownPropertyError;
        if (value) *value = Value::of(UInt32(*jack ? 1 : 0));
        return noErr;
    }
    case kAudioDevicePropertyVolumeScalar: {
        if (!output || !device->hasVolume(address.mElement)) return kAudioHardwareUnknownPropertyError;
        if (value) {
            std::optional<Float32> volume = device->volume(address.mElement);
            // The element has a volume, but it could not be read just now. An existence query
            // still succeeds in this case, so callers must expect a read to fail after
            // AudioObjectHasProperty returned true.
            if (!volume) return kAudioHardwareUnspecifiedError;
            *value = Value::of(*volume);
        }
        return noErr;
    }
    case kAudioDevicePropertyPreferredChannelsForStereo:
        if (!output || !state.preferredStereo) return kAudioHardwareUnknownPropertyError;
        if (value) {
            UInt32 pair[2] = {state.preferredStereo->first, state.preferredStereo->second};
            *value = Value::of(pair);
        }
        return noErr;
    case kAudioDevicePropertyHogMode:
        // An owner of -1 means that no process has exclusive use, which is how the write call and
        // AudioOutputOpen interpret it.
        if (value) *value = Value::of(SInt32(hardware.hogOwner(*device)));
        return noErr;
    case kAudioDevicePropertyAvailableNominalSampleRates:
        if (value) {
            std::vector<AudioValueRange> ranges;
            // Rates are single values, given as ranges with equal ends: 44100 becomes {44100,
            // 44100}. A rate between two entries is not on offer, and the write call accepts exact
            // matches only.
            for (Float64 rate : state.rates) ranges.push_back({rate, rate});
            *value = Value::list(ranges);
        }
        return noErr;
    case kAudioDevicePropertyNominalSampleRate:
        if (value) *value = Value::of(state.rate);
        return noErr;
    default: (void)main; return kAudioHardwareUnknownPropertyError;
    }
}

// Catches what can be refused without the model, before the lock is taken. noErr is 0, so callers
// can test the status directly in an if.
OSStatus checkAddress(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (!address) return kAudioHardwareIllegalOperationError;
    if (object == kAudioObjectUnknown) return kAudioHardwareBadObjectError;
    return noErr;
}

}  // namespace
}  // namespace kw::coreaudio

using namespace kw::coreaudio;

// Every kind of error becomes false: a null address, an unknown object and an unknown property
// look the same to the caller.
Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (checkAddress(object, address) != noErr) return false;
    Hardware& hardware = Hardware::shared();
    std::lock_guard lock(hardware.mutex);
    return readProperty(hardware, object, *address, 0, nullptr, nullptr) == noErr;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable) {
    if (OSStatus status = checkAddress(object, address)) return status;
    Hardware& hardware = Hardware::shared();
    std::lock_guard lock(hardware.mutex);
    // A property must exist before it can be settable; on an error outIsSettable is left
    // untouched.
    if (OSStatus status = readProperty(hardware, object, *address, 0, nullptr, nullptr)) return status;
    // Decided by the selector alone. A write can still be refused, for example with a permissions
    // error while another process holds the device.
    switch (address->mSelector) {
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioDevicePropertyDataSource:
    case kAudioDevicePropertyVolumeScalar:
    case kAudioDevicePropertyHogMode:
    case kAudioDevicePropertyNominalSampleRate: *outIsSettable = true; break;
    default: *outIsSettable = false;
    }
    return noErr;
}

// Builds the whole value just to measure it. The lock is released on return, so a list may have
// grown or shrunk by the time the caller reads it.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32* outDataSize) {
    if (OSStatus status = checkAddress(object, address)) return status;
    if (!outDataSize) return kAudioHardwareIllegalOperationError;
    Hardware& hardware = Hardware::shared();
    Value value;
    {
        std::lock_guard lock(hardware.mutex);
        if (OSStatus status = readProperty(hardware, object, *address, qualifierSize, qualifier, &value)) return status;
    }
    // A string made only for measuring is dropped here, since no caller will receive it.
    AudioStringRelease(value.string);
    *outDataSize = UInt32(value.bytes.size());
    return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* outData) {
    if (OSStatus status = checkAddress(object, address)) return status;
    if (!ioDataSize || !outData) return kAudioHardwareIllegalOperationError;
    Hardware& hardware = Hardware::shared();

    if (address->mSelector == kAudioDevicePropertyDataSourceNameForIDCFString) {
        // The translation record names the source id and where its name goes.
        if (*ioDataSize < sizeof(AudioValueTranslation)) return kAudioHardwareBadPropertySizeError;
        auto* translation = static_cast<AudioValueTranslation*>(outData);
        // Both sizes must match exactly: one UInt32 id in, one string reference out.
        if (!translation->mInputData || translation->mInputDataSize != sizeof(UInt32) || !translation->mOutputData ||
            translation->mOutputDataSize != sizeof(AudioStringRef))
            return kAudioHardwareBadPropertySizeError;
        UInt32 id;
        std::memcpy(&id, translation->mInputData, sizeof id);
        std::lock_guard lock(hardware.mutex);
        // Besides answering for scope and sources, this proves that object is a known device, so
        // the result of find on the next line can be used unchecked. Both need the same hold of
        // the lock.
        if (OSStatus status = readProperty(hardware, object, *address, 0, nullptr, nullptr)) return status;
        const auto& sources = hardware.find(object)->state.dataSources;
        auto it = std::find_if(sources.begin(), sources.end(), [id](auto& source) { return source.id == id; });
        if (it == sources.end()) return kAudioHardwareIllegalOperationError;
        // A known source without a name is a success with a null reference, which
        // AudioStringGetUTF8 reads as empty text. A string that is made belongs to the caller.
        AudioStringRef name = it->name ? AudioStringCreate(*it->name) : nullptr;
        std::memcpy(translation->mOutputData, &name, sizeof name);
        *ioDataSize = sizeof(AudioValueTranslation);
        return noErr;
    }

    Value value;
    {
        std::lock_guard lock(hardware.mutex);
        if (OSStatus status = readProperty(hardware, object, *address, qualifierSize, qualifier, &value)) return status;
    }
    UInt32 size = UInt32(value.bytes.size());
    if (value.string) {
        if (*ioDataSize < sizeof(AudioStringRef)) {
            // The string has not been handed over yet, so it would leak if this exit did not
            // release it.
            AudioStringRelease(value.string);
            return kAudioHardwareBadPropertySizeError;
        }
        // From here on the caller owns the string. A buffer larger than a reference is fine; the
        // size reported back is that of the reference.
        std::memcpy(outData, &value.string, sizeof(AudioStringRef));
        *ioDataSize = sizeof(AudioStringRef);
        return noErr;
    }
    if (address->mSelector == kAudioDevicePropertyDeviceName) {
        // A C string: cut to the buffer, always terminated.
        if (*ioDataSize == 0) return kAudioHardwareBadPropertySizeError;
        // The 9 bytes of "Speakers" with its terminator, read into a 5-byte buffer, give copy = 5.
        // The last byte is then overwritten by the terminator, which leaves "Spea". A zero size
        // was refused above, so copy - 1 cannot wrap.
        UInt32 copy = std::min(size, *ioDataSize);
        std::memcpy(outData, value.bytes.data(), copy);
        static_cast<char*>(outData)[copy - 1] = 0;
        *ioDataSize = copy;
        return noErr;
    }
    if (value.entrySize) {
        // Integer division rounds the buffer down to whole entries: three 4-byte ids need 12
        // bytes, and a 10-byte buffer gives 10 / 4 * 4 = 8, so two ids. A buffer too small for one
        // entry yields size 0 and still noErr.
        size = std::min(size, *ioDataSize / value.entrySize * value.entrySize);
    } else if (address->mSelector == kAudioDevicePropertyStreamConfiguration ||
               address->mSelector == kAudioDevicePropertyPreferredChannelLayout) {
        // These structures carry their own entry count, so a cut copy would announce more entries
        // than it holds.
        if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;
    } else if (*ioDataSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (size) std::memcpy(outData, value.bytes.data(), size);  // an empty list has no bytes at all
    *ioDataSize = size;
    return noErr;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
    if (OSStatus status = checkAddress(object, address)) return status;
    if (!data) return kAudioHardwareIllegalOperationError;
    Hardware& hardware = Hardware::shared();
    // Collected under the lock and fired after it is released.
    PropertyChanges changes;
    UInt32 newRate = 0;
    // A minimum only: a larger block is accepted and the bytes past the expected type are ignored.
    auto need = [&](size_t size) { return dataSize >= size; };
    {
        std::lock_guard lock(hardware.mutex);
        // With a null value this only checks existence. It also guarantees that the device lookup
        // below finds something, as the lock is held throughout.
        if (OSStatus status = readProperty(hardware, object, *address, qualifierSize, qualifier, nullptr))
            return status;
        if (object == kAudioObjectSystemObject) {
            // The device list exists and so passes the check above, but it can only be read.
            if (address->mSelector != kAudioHardwarePropertyDefaultOutputDevice)
                return kAudioHardwareUnsupportedOperationError;
            if (!need(sizeof(AudioObjectID))) return kAudioHardwareBadPropertySizeError;
            AudioObjectID id;
            std::memcpy(&id, data, sizeof id);
            auto device = hardware.find(id);
            // A device without output channels cannot become the default output.
            if (!device || device->state.channels == 0) return kAudioHardwareBadDeviceError;
            // Choosing the current default again succeeds without announcing a change.
            if (id != hardware.defaultDevice) {
                hardware.defaultDevice = id;
                changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
            }
        } else {
            auto device = hardware.find(object);
            // Edits go to this copy, so a case that returns early leaves the stored state as it
            // was, and describeChanges has a before and an after to compare. The hog lock and
            // setVolume lie outside this scheme: they act at once.
            ScriptedDevice after = device->state;
            const pid_t self = getpid();
            const pid_t owner = hardware.hogOwner(*device);
            const bool heldElsewhere = owner != -1 && owner != self;
            switch (address->mSelector) {
            case kAudioDevicePropertyDataSource: {
                if (!need(sizeof(UInt32))) return kAudioHardwareBadPropertySizeError;
                UInt32 id;
                std::memcpy(&id, data, sizeof id);
                // Only an id from the device's own list can be selected.
                if (std::none_of(after.dataSources.begin(), after.dataSources.end(),
                                 [id](auto& source) { return source.id == id; }))
                    return kAudioHardwareIllegalOperationError;
                after.dataSource = id;
                break;
            }
            case kAudioDevicePropertyVolumeScalar: {
                if (!need(sizeof(Float32))) return kAudioHardwareBadPropertySizeError;
                Float32 volume;
                std::memcpy(&volume, data, sizeof volume);
                // Out-of-range requests are limited, not refused: 1.5 is set as 1.0.
                volume = std::clamp(volume, 0.0f, 1.0f);
                std::optional<Float32> before = device->volume(address->mElement);
                if (!device->setVolume(address->mElement, volume)) return kAudioHardwareUnspecifiedError;
                after = device->state;  // the control may have stored it
                // Compares the volume as read back, not the requested number, so a write with no
                // audible effect sends nothing: asking for 1.5 when the volume already reads 1.0
                // is no change.
                if (before != device->volume(address->mElement))
                    changes.push_back(
                        {object, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, address->mElement});
                break;
            }
            case kAudioDevicePropertyHogMode: {
                // The value written does not matter: it toggles this process's exclusive use.
                if (!need(sizeof(SInt32))) return kAudioHardwareBadPropertySizeError;
                if (heldElsewhere) return kAudioDevicePermissionsError;
                // Ownership can come from the model's hogOwner or from the lock file, so giving it
                // up clears both. hog::release does nothing if this process holds no lock for the
                // uid.
                if (owner == self) {
                    if (after.hogOwner == self) after.hogOwner = -1;
                    hog::release(after.uid);
                } else if (!hog::take(after.uid)) {
                    return kAudioDevicePermissionsError;
                }
                // Taking the lock does not alter the model's hogOwner, so describeChanges would
                // see no difference and the change has to be added by hand. If hogOwner went from
                // this process to -1, adding it here as well would announce it twice.
                if (after.hogOwner == device->state.hogOwner)  // else the description change tells it
                    changes.push_back({object, kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain});
                break;
            }
            case kAudioDevicePropertyNominalSampleRate: {
                if (!need(sizeof(Float64))) return kAudioHardwareBadPropertySizeError;
                Float64 rate;
                std::memcpy(&rate, data, sizeof rate);
                // Compared exactly as Float64, so 44100.5 does not match 44100. An unsupported
                // rate is reported before a device held elsewhere.
                if (std::find(after.rates.begin(), after.rates.end(), rate) == after.rates.end())
                    return kAudioDeviceUnsupportedFormatError;
                if (heldElsewhere) return kAudioDevicePermissionsError;
                // newRate stays 0 when the rate is already in force, which keeps open streams from
                // being reopened for nothing.
                if (rate != after.rate) newRate = UInt32(rate);
                after.rate = rate;
                break;
            }
            default: return kAudioHardwareUnsupportedOperationError;
            }
            // setVolume has already worked on the device itself and its change is queued above, so
            // there is no edited copy to compare or store.
            if (address->mSelector != kAudioDevicePropertyVolumeScalar) {
                describeChanges(*device, device->state, after, changes);
                device->state = std::move(after);
            }
        }
    }
    // Runs before the changes are fired, so open streams on this device already report the new
    // rate from sampleRate(). Each of them reopens its sink at its next write.
    if (newRate) hardware.reopenOutputs(object, newRate);
    fire(hardware, changes);
    return noErr;
}

// Unlike the read and write calls, this does not check here that the object has the property.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
    if (OSStatus status = checkAddress(object, address)) return status;
    return Hardware::shared().addListener(object, *address, std::move(queue), std::move(listener));
}

// Passes on the same object, address, queue and listener that registration takes, and returns the
// resulting status unchanged.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
    if (OSStatus status = checkAddress(object, address)) return status;
    return Hardware::shared().removeListener(object, *address, queue, listener);
}
