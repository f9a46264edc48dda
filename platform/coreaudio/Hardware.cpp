/*
 * Holds the process's list of audio devices and delivers property-change callbacks to listeners.
 * The first call of Hardware::shared() fills the list: ALSA devices, the null output, an optional
 * file output, then scripted devices. `mutex` covers the device list, and find(), add() and
 * remove() take no lock themselves; listenerMutex_ covers the registrations. A change travels from
 * notify(), which picks the matching listeners, to each listener's dispatch queue, where the block
 * runs under that listener's own `running` lock, which lets removeListener() wait for it.
 */
#include "platform/coreaudio/internal/Hardware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/coreaudio/internal/HogLock.h"
#include "platform/coreaudio/internal/Scripted.h"

namespace kw::coreaudio {

const std::vector<Float64>& standardRates() {
    static const std::vector<Float64> rates = {8000,  11025, 16000, 22050,  32000, 44100,
                                               48000, 88200, 96000, 176400, 192000};
    return rates;
}

// ---- devices ---------------------------------------------------------------------------------

std::optional<Float32> Device::volume(UInt32 element) const {
    // Element 0 is the main volume, passed on as it is, empty included. Channels count from 1, so
    // element 2 reads channelVolumes[1]; a number past the end gives nullopt.
    if (element == kAudioObjectPropertyElementMain) return state.volume;
    if (element >= 1 && element <= state.channelVolumes.size()) return state.channelVolumes[element - 1];
    return std::nullopt;
}

bool Device::hasVolume(UInt32 element) const { return volume(element).has_value(); }

bool Device::setVolume(UInt32 element, Float32 value) {
    if (element == kAudioObjectPropertyElementMain && state.volume) {
        state.volume = value;
        return true;
    }
    if (element >= 1 && element <= state.channelVolumes.size()) {
        state.channelVolumes[element - 1] = value;
        return true;
    }
    return false;
}

std::unique_ptr<Sink> Device::openSink(UInt32 rate, UInt32 channels, const std::string& outputPath, bool append,
                                       OSStatus* status) {
    return makeClockSink(rate, channels, Hardware::shared().fastClock(), outputPath, append, status);
}

// ---- the model -------------------------------------------------------------------------------

struct Hardware::Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch_queue_t queue;
    AudioObjectPropertyListenerBlock block;
    std::mutex running;  // held while the block runs, so that removal can wait for it
    bool active = true;  // guarded by `running`
};

namespace {
// The listener whose block is running on this thread, or null; removeListener() compares it to
// know whether it was called from inside that block.
thread_local const void* tRunningListener = nullptr;

// A wildcard on either side matches: a listener on '****' hears 'nsrt', and a change fired as
// '****' reaches a listener on 'nsrt'.
bool matches(UInt32 registered, UInt32 fired, UInt32 wildcard) {
    return registered == fired || registered == wildcard || fired == wildcard;
}
bool scopeMatches(AudioObjectPropertyScope registered, AudioObjectPropertyScope fired) {
    // A device's properties are reachable through the global and the output scope alike.
    return matches(registered, fired, kAudioObjectPropertyScopeWildcard) ||
           registered == kAudioObjectPropertyScopeGlobal || fired == kAudioObjectPropertyScopeGlobal;
}
}  // namespace

Hardware& Hardware::shared() {
    static Hardware* hardware = [] {
        auto* created = new Hardware;  // lives until exit: outputs and listeners may outlive statics
        // Runs while the static above is still being initialised, so code reached from start()
        // must use the reference it is given and not call shared() again.
        created->start();
        return created;
    }();
    return *hardware;
}

Hardware::Hardware() = default;

bool Hardware::fastClock() const {
    const char* clock = std::getenv("KWAUDIO_CLOCK");
    // The exact word is needed; an unset variable or another spelling gives false. It is read at
    // each call, so openSink() uses the setting at the moment of opening.
    return clock && std::strcmp(clock, "fast") == 0;
}

void Hardware::start() {
    std::string error;
    std::lock_guard lock(mutex);
    addAlsaDevices(*this);
    // Taken before the null output is added; afterwards the list is never empty and the test would
    // say nothing.
    bool hardwarePresent = !devices.empty();

    ScriptedDevice null;
    null.name = "Null Output";
    null.uid = "kwaudio:null";
    null.rates = standardRates();
    null.rate = 44100;
    auto nullOutput = std::make_shared<Device>(newID(), newID(), DeviceKind::null, null);
    nullDevice = nullOutput->id;
    add(nullOutput);

    if (const char* path = std::getenv("KWAUDIO_FILE_OUTPUT"); path && *path) {
        fileOutputPath = path;
        // A copy of the null device, so it has the same rates and also starts at 44100; only the
        // name and UID differ.
        ScriptedDevice file = null;
        file.name = "File Output";
        file.uid = "kwaudio:file";
        auto fileOutput = std::make_shared<Device>(newID(), newID(), DeviceKind::file, file);
        fileDevice = fileOutput->id;
        add(fileOutput);
    }
    defaultDevice = hardwarePresent ? devices.front()->id : nullDevice;

    if (const char* path = std::getenv("KWAUDIO_DEVICES"); path && *path) {
        std::string text;
        if (std::FILE* file = std::fopen(path, "rbe")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
            std::fclose(file);
            loadScriptedLocked(*this, text, &error, nullptr);
        } else {
            error = "cannot read " + std::string(path);
        }
        if (!error.empty()) std::fprintf(stderr, "KWAUDIO_DEVICES: %s\n", error.c_str());
    }
}

std::shared_ptr<Device> Hardware::find(AudioObjectID id) {
    for (auto& device : devices)
        if (device->id == id) return device;
    return nullptr;
}

std::shared_ptr<Device> Hardware::findUID(const std::string& uid) {
    for (auto& device : devices)
        if (device->state.uid == uid) return device;
    return nullptr;
}

void Hardware::add(std::shared_ptr<Device> device) { devices.push_back(std::move(device)); }

// Sends no notification itself: the return value and *defaultChanged tell the caller what changed.
// If the ID is unknown, *defaultChanged is left untouched.
bool Hardware::remove(AudioObjectID id, bool* defaultChanged) {
    auto it = std::find_if(devices.begin(), devices.end(), [id](auto& device) { return device->id == id; });
    if (it == devices.end()) return false;
    devices.erase(it);
    *defaultChanged = defaultDevice == id;
    if (*defaultChanged) {
        // The system falls back to the first output device that is left.
        defaultDevice = nullDevice;
        // List order decides, and devices without output channels are skipped; if none has any,
        // the default stays the null device's ID.
        for (auto& device : devices)
            if (device->state.channels > 0) {
                defaultDevice = device->id;
                break;
            }
    }
    return true;
}

pid_t Hardware::hogOwner(const Device& device) const {
    // An owner recorded in the device state wins; -1 there means none, and then the lock kept
    // under the device's UID is asked.
    if (device.state.hogOwner != -1) return device.state.hogOwner;
    return hog::owner(device.state.uid);
}

// ---- listeners -------------------------------------------------------------------------------

OSStatus Hardware::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch_queue_t queue,
                               AudioObjectPropertyListenerBlock block) {
    if (!block) return kAudioHardwareIllegalOperationError;
    {
        std::lock_guard lock(mutex);
        if (object != kAudioObjectSystemObject && !find(object)) return kAudioHardwareBadObjectError;
    }
    auto listener = std::make_shared<Listener>();
    listener->object = object;
    listener->address = address;
    listener->queue = std::move(queue);
    listener->block = std::move(block);
    std::lock_guard lock(listenerMutex_);
    // Duplicates are not checked for: adding the same registration twice gives two calls per
    // change, and it takes two removals to end them.
    listeners_.push_back(std::move(listener));
    return noErr;
}

OSStatus Hardware::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  const dispatch_queue_t& queue, const AudioObjectPropertyListenerBlock& block) {
    std::shared_ptr<Listener> found;
    {
        std::lock_guard lock(listenerMutex_);
        // Wildcards are not expanded here; the address must be given exactly as it was registered.
        auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](auto& listener) {
            return listener->object == object && listener->address.mSelector == address.mSelector &&
                   listener->address.mScope == address.mScope && listener->address.mElement == address.mElement &&
                   listener->queue == queue && listener->block == block;
        });
        if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
        found = *it;
        listeners_.erase(it);
    }
    // In this case the delivery on this thread holds `running`, and a std::mutex cannot be locked
    // twice by one thread.
    if (tRunningListener == found.get()) {
        found->active = false;  // removed from inside its own block: the lock is ours already
    } else {
        std::lock_guard running(found->running);  // waits for a delivery in progress
        found->active = false;
    }
    // The block does not start again from here on: deliveries still queued find `active` false and
    // return.
    return noErr;
}

size_t Hardware::listenerCount(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               const dispatch_queue_t& queue) {
    std::lock_guard lock(listenerMutex_);
    return size_t(std::count_if(listeners_.begin(), listeners_.end(), [&](auto& listener) {
        return listener->object == object && listener->address.mSelector == address.mSelector &&
               listener->address.mScope == address.mScope && listener->address.mElement == address.mElement &&
               (!queue || listener->queue == queue);
    }));
}

void Hardware::notify(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                      AudioObjectPropertyElement element) {
    // Shared pointers keep a listener alive until its queued delivery has run, even if it is
    // removed meanwhile.
    std::vector<std::shared_ptr<Listener>> targets;
    dispatch_queue_t fallback;
    {
        std::lock_guard lock(listenerMutex_);
        for (auto& listener : listeners_) {
            if (listener->object == object &&
                matches(listener->address.mSelector, selector, kAudioObjectPropertySelectorWildcard) &&
                scopeMatches(listener->address.mScope, scope) &&
                matches(listener->address.mElement, element, kAudioObjectPropertyElementWildcard))
                targets.push_back(listener);
        }
        // One serial queue, made on first need, serves the listeners registered without a queue,
        // so their blocks run one at a time and in order.
        if (!targets.empty() && !defaultListenerQueue_)
            defaultListenerQueue_ = dispatch_queue_create("kwaudio.listeners", DISPATCH_QUEUE_SERIAL);
        fallback = defaultListenerQueue_;
    }
    for (auto& listener : targets) {
        AudioObjectPropertyAddress fired{selector, scope, element};
        const dispatch_queue_t& queue = listener->queue ? listener->queue : fallback;
        // Queued after listenerMutex_ is released, so a block may add or remove listeners. `fired`
        // is captured by value because the local ends with this iteration; the pointer passed to
        // the block is good only during the call.
        dispatch_async(queue, [listener, fired] {
            std::lock_guard running(listener->running);
            if (!listener->active) return;
            const void* outer = tRunningListener;
            tRunningListener = listener.get();
            listener->block(1, &fired);
            tRunningListener = outer;
        });
    }
}

}  // namespace kw::coreaudio
