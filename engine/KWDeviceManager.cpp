/*
 * Keeps the list of output devices and the current device in step with the system and with the
 * host's choice. A change of the default output or of the device list arrives on the main queue
 * and forces a rebuild; choosing an output name runs the same pass on the list already built. The
 * pass resolves the name to a device, falls back to the system default, follows the headphone jack
 * and reports to the delegate and the completion block. The lookups by name and for AirPlay read
 * the list as the last pass left it.
 */
#include "engine/KWDeviceManager.h"

#include "engine/KWBassAudioDeviceSource.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/log.h"

#include <cstring>

namespace {

constexpr const char* kSystemDefault = "System default";
constexpr AudioObjectPropertyAddress kWatched[] = {
    {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
};

}  // namespace

// The listener needs a weak pointer to the manager, so it is added once a shared_ptr owns the
// object and not in the constructor.
std::shared_ptr<KWDeviceManager> KWDeviceManager::init() {
    std::shared_ptr<KWDeviceManager> manager(new KWDeviceManager());
    manager->addDefaultDeviceListener();
    return manager;
}

void KWDeviceManager::addDefaultDeviceListener() {
    std::weak_ptr<KWDeviceManager> weakManager = self<KWDeviceManager>();
    // Kept in a member because the destructor must hand the same block back to unregister it. It
    // holds the manager weakly, so that the registration does not keep the manager alive.
    defaultDeviceListenerBlock_ =
        std::make_unique<AudioObjectPropertyListenerBlock>([weakManager](UInt32, const AudioObjectPropertyAddress*) {
            if (auto manager = weakManager.lock()) manager->forceAudioConfiguration();
        });
    for (const auto& address : kWatched)
        AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, dispatch_get_main_queue(),
                                            *defaultDeviceListenerBlock_);
}

KWDeviceManager::~KWDeviceManager() {
    // Without a block nothing was registered. Otherwise the addresses, queue and block must match
    // those of the registration.
    if (!defaultDeviceListenerBlock_) return;
    for (const auto& address : kWatched)
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address, dispatch_get_main_queue(),
                                               *defaultDeviceListenerBlock_);
}

void KWDeviceManager::setAudioDeviceOutputName(std::optional<std::string> name) {
    setValue("audioDeviceOutputName", audioDeviceOutputName_, std::move(name));
    audioConfiguration();
}

void KWDeviceManager::setAirPlayAudioDeviceSource(std::optional<std::string> name) {
    setValue("airPlayAudioDeviceSource", airPlayAudioDeviceSource_, std::move(name));
    // The source is switched at once only when the host chose "AirPlay" by name. In other cases
    // the name is just stored, and audioConfiguration applies it when it settles on an AirPlay
    // device.
    if (audioDeviceOutputName_ != "AirPlay" || !airPlayAudioDeviceSource_) return;
    if (auto airPlay = audioDeviceWithName("AirPlay"))
        airPlay->selectOutputDeviceSource(airPlay->outputDeviceSourceWithName(*airPlayAudioDeviceSource_));
}

void KWDeviceManager::audioConfiguration() {
    // Held for the whole pass: the delegate may drop the engine's last reference to us.
    auto self = this->self<KWDeviceManager>();
    willChangeValueForKey("audioDevices");
    // Remembered so that the end of the pass can tell whether the default moved meanwhile.
    const uint32_t defaultDevice = KWBassAudioDevice::getDefaultDeviceID();
    // A separate flag, since an empty list is a valid result and must not cause a new query on
    // each pass.
    if (!audioDevicesBuilt_) {
        audioDevices_ = getAudioDevices();
        audioDevicesBuilt_ = true;
    }

    std::optional<std::string> wanted = audioDeviceOutputName_ == kSystemDefault
                                            ? std::optional<std::string>(KWBassAudioDevice::getDefaultDeviceName())
                                            : audioDeviceOutputName_;
    std::shared_ptr<KWBassAudioDevice> device = wanted ? audioDeviceWithName(*wanted) : nullptr;
    // Reached when no name is set or the named device is not listed. The host's choice is left
    // untouched, so a device that was unplugged is picked again by the first pass that lists it.
    if (!device) {
        wanted = KWBassAudioDevice::getDefaultDeviceName();
        device = audioDeviceWithName(*wanted);
    }
    if (device && device->isAirplay() && airPlayAudioDeviceSource_)
        device->selectOutputDeviceSource(device->outputDeviceSourceWithName(*airPlayAudioDeviceSource_));

    // Compared by name, because a forced pass fills the list with new objects. The jack is
    // therefore read from the fresh object while the current one is kept.
    if (currentAudioDevice_ && wanted && *wanted == currentAudioDevice_->deviceName()) {
        // The same device: the current object stays, only its jack is followed.
        if (device && device->hasJack()) {
            const bool connected = device->isJackConnected();
            // Only the step from connected to disconnected is reported; plugging in is just
            // remembered for the next pass.
            if (currentDeviceIsJacked_ && !connected)
                if (auto delegate = this->delegate())
                    delegate->deviceManagerReportsHeadphoneJackStateChange(self, true);
            currentDeviceIsJacked_ = connected;
        } else {
            currentDeviceIsJacked_ = false;
        }
    } else {
        // The device is null when the default is not listed either, and the delegate is told so.
        // The jack state is taken over without a report, as there is no earlier state of this
        // device to compare with.
        setCurrentAudioDevice(device);
        if (auto delegate = this->delegate()) delegate->deviceManagerChangedCurrentAudioDevice(self, device);
        currentDeviceIsJacked_ = device && device->hasJack() && device->isJackConnected();
    }

    if (KWBassAudioDevice::getDefaultDeviceID() != defaultDevice) {
        kw::logLine("During device update system default audio device was changed, but this shouldn't happen!");
        kw::logLine("Changing it back");
        KWBassAudioDevice::setDefaultDeviceID(defaultDevice);
    }
    if (auto delegate = this->delegate()) delegate->deviceManagerChangedDeviceLayout(self);
    // Runs at the end of each pass, not once, until it is replaced or cleared.
    if (completionBlock_) {
        auto block = completionBlock_;  // the block may replace itself
        block();
    }
    didChangeValueForKey("audioDevices");
}

// Dropping the flag along with the list is what makes the pass query the system again; clearing
// the list alone would leave it empty.
void KWDeviceManager::forceAudioConfiguration() {
    audioDevices_.clear();
    audioDevicesBuilt_ = false;
    audioConfiguration();
}

// Asks for the size in bytes, then for the ids, and keeps the devices that have an output. A
// failed query gives an empty list.
std::vector<std::shared_ptr<KWBassAudioDevice>> KWDeviceManager::getAudioDevices() const {
    std::vector<std::shared_ptr<KWBassAudioDevice>> devices;
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard,
                                       kAudioObjectPropertyElementWildcard};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr || size == 0)
        return devices;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (ids.empty()) return devices;
    size = UInt32(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr)
        return devices;
    // The second call writes back the bytes it filled. If a device went away between the calls, 12
    // bytes expected and 8 returned shrink three ids to two.
    ids.resize(size / sizeof(AudioObjectID));
    for (AudioObjectID id : ids) {
        auto device = KWBassAudioDevice::initWithDeviceIndex(id);
        if (device->isOutput()) devices.push_back(std::move(device));
    }
    return devices;
}

// When devices share a name, the first in the system's order wins. Null when none matches, as
// before the first pass.
std::shared_ptr<KWBassAudioDevice> KWDeviceManager::audioDeviceWithName(const std::string& name) const {
    for (const auto& device : audioDevices_)
        if (device->deviceName() == name) return device;
    return nullptr;
}

bool KWDeviceManager::airplayDevicesAvailable() const {
    for (const auto& device : audioDevices_)
        if (device->isAirplay()) return true;
    return false;
}
