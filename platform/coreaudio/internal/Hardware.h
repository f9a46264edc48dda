// The process-wide device model behind the property calls: the device list, the default
// output device, the listener registry and the open outputs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/ScriptedDevices.h"

namespace kw::coreaudio {

// Where the frames of an open output go, at one rate: paced by the device's clock.
class Sink {
public:
    virtual ~Sink() = default;
    // Blocks while the device's buffer is full; returns the frames taken (fewer only when
    // `interrupted` became true or the device failed).
    virtual size_t write(const float* frames, size_t count, const std::atomic<bool>& interrupted) = 0;
    virtual uint64_t bufferedFrames() const = 0;
    virtual void discard() = 0;
    // Ends a wait in write() now: the writer was interrupted, or may go on.
    virtual void wake() {}
    virtual UInt32 periodFrames() const = 0;
    virtual bool failed() const { return false; }
    virtual bool unpaced() const { return false; }
};

enum class DeviceKind { null, file, alsa, scripted };

// One device. Its description (`state`) is the model's view of it; backends that have live
// controls (ALSA's mixer and jack) answer those themselves.
class Device {
public:
    Device(AudioObjectID id, AudioStreamID stream, DeviceKind kind, ScriptedDevice state)
        : id(id), stream(stream), kind(kind), state(std::move(state)) {}
    virtual ~Device() = default;

    const AudioObjectID id;
    const AudioStreamID stream;
    const DeviceKind kind;
    ScriptedDevice state;  // guarded by Hardware::mutex

    // Live controls; by default the described values. Called with Hardware::mutex held.
    virtual std::optional<Float32> volume(UInt32 element) const;
    virtual bool setVolume(UInt32 element, Float32 value);
    virtual bool hasVolume(UInt32 element) const;
    virtual std::optional<bool> jack() const { return state.jack; }

    // The sink for an output at `rate` with the device's channel count. Called without the lock.
    // `outputPath` (may be empty) receives what is played; `append` continues a file of the same
    // format instead of starting it anew.
    virtual std::unique_ptr<Sink> openSink(UInt32 rate, UInt32 channels, const std::string& outputPath, bool append,
                                           OSStatus* status);

    bool outputStarted = false;  // the device's output file was started in this process (lock held)
};

class DeviceOutput;

class Hardware final {
public:
    static Hardware& shared();

    std::mutex mutex;  // guards the list, the default and every device's state

    std::shared_ptr<Device> find(AudioObjectID id);           // lock held by the caller
    std::shared_ptr<Device> findUID(const std::string& uid);  // lock held by the caller
    AudioObjectID newID() { return nextID_++; }
    std::vector<std::shared_ptr<Device>> devices;  // in list order
    AudioObjectID defaultDevice = kAudioObjectUnknown;
    AudioObjectID nullDevice = kAudioObjectUnknown;
    AudioObjectID fileDevice = kAudioObjectUnknown;
    std::string fileOutputPath;
    bool fileOutputStarted = false;  // the first open of a path truncates it, later ones append

    // Adds a device at the end of the list (lock held); the caller fires 'dev#'.
    void add(std::shared_ptr<Device> device);
    // Removes a device (lock held); the caller fires the listeners that `removeFires` tells.
    bool remove(AudioObjectID id, bool* defaultChanged);

    // Queues the listeners of one changed property. Call without the lock.
    void notify(AudioObjectID object, AudioObjectPropertySelector selector,
                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);

    OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
                         AudioObjectPropertyListenerBlock block);
    OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            const dispatch_queue_t& queue, const AudioObjectPropertyListenerBlock& block);
    // Registered listeners of exactly this object and address, on `queue` (null: any queue).
    size_t listenerCount(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         const dispatch_queue_t& queue);

    // Open outputs, for reopening at a new nominal rate and failing on removal.
    void registerOutput(DeviceOutput* output);
    void unregisterOutput(DeviceOutput* output);
    // Reopens the device's open outputs at `rate`; call without the hardware lock.
    void reopenOutputs(AudioObjectID device, UInt32 rate);
    void failOutputs(AudioObjectID device);

    // The hog owner of a device (-1 free), from its scripted owner or the lock files. Lock held.
    pid_t hogOwner(const Device& device) const;

    // Whether an output opened now runs on the unpaced virtual clock (KWAUDIO_CLOCK=fast): read
    // at each opening, so that a host or a test may choose it for each device it initialises.
    bool fastClock() const;

private:
    Hardware();
    void start();

    AudioObjectID nextID_ = 2;

    struct Listener;
    std::mutex listenerMutex_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    dispatch_queue_t defaultListenerQueue_;

    std::mutex outputMutex_;
    std::vector<DeviceOutput*> outputs_;
};

// The standard rates every software device offers, and that ALSA devices are tested for.
const std::vector<Float64>& standardRates();

// ALSA: appends the cards' playback devices and the configured PCMs to the list (lock held).
void addAlsaDevices(Hardware& hardware);

// A paced sink that hands frames to an optional file (null and file devices).
std::unique_ptr<Sink> makeClockSink(UInt32 rate, UInt32 channels, bool fast, const std::string& path, bool append,
                                    OSStatus* status);

}  // namespace kw::coreaudio
