// Keeps the list of output devices and chooses the one the engine plays on: the device named by
// audioDeviceOutputName, or the system's default for "System default" and for a name no output
// device has. Follows changes of the default device and of the device list, tracks the current
// device's headphone jack, and tells its delegate (the engine) what changed. It never touches
// the audio library or a device's exclusive use: it only chooses and reports.
//
// Threads: every call on the main queue; the device model's listener delivers there too.
#pragma once

#include "engine/KWBassAudioDevice.h"
#include "platform/foundation/observable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KWDeviceManager;
class AudioObjectPropertyListenerBlock;

// What the manager tells the engine; every method is required.
class KWDeviceManagerDelegate {
public:
    virtual ~KWDeviceManagerDelegate() = default;
    // Headphones were unplugged from the current device (the flag is always YES).
    virtual void deviceManagerReportsHeadphoneJackStateChange(const std::shared_ptr<KWDeviceManager>& manager,
                                                              bool state) = 0;
    // The manager chose another device (none when no device could be found) and made it current.
    virtual void deviceManagerChangedCurrentAudioDevice(const std::shared_ptr<KWDeviceManager>& manager,
                                                        const std::shared_ptr<KWBassAudioDevice>& device) = 0;
    // At the end of every configuration pass, whatever changed.
    virtual void deviceManagerChangedDeviceLayout(const std::shared_ptr<KWDeviceManager>& manager) = 0;
};

class KWDeviceManager final : public kw::Observable {
public:
    // Registers one listener for the default output device and the device list; chooses no device.
    static std::shared_ptr<KWDeviceManager> init();
    ~KWDeviceManager() override;

    std::shared_ptr<KWDeviceManagerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<KWDeviceManagerDelegate>& delegate) { delegate_ = delegate; }
    // The output devices in the device model's order; empty until a configuration pass builds it.
    const std::vector<std::shared_ptr<KWBassAudioDevice>>& audioDevices() const { return audioDevices_; }
    const std::shared_ptr<KWBassAudioDevice>& currentAudioDevice() const { return currentAudioDevice_; }
    // Only stores.
    void setCurrentAudioDevice(std::shared_ptr<KWBassAudioDevice> device) {
        setValue("currentAudioDevice", currentAudioDevice_, std::move(device));
    }
    const std::optional<std::string>& audioDeviceOutputName() const { return audioDeviceOutputName_; }
    // Stores the name ("System default" or a device name) and runs a configuration pass at once.
    void setAudioDeviceOutputName(std::optional<std::string> name);
    const std::optional<std::string>& airPlayAudioDeviceSource() const { return airPlayAudioDeviceSource_; }
    // Stores the name; with "AirPlay" wanted, selects that data source on the "AirPlay" device.
    void setAirPlayAudioDeviceSource(std::optional<std::string> name);
    // Stored only; -1 after creation.
    int64_t audioChannelsMode() const { return audioChannelsMode_; }
    void setAudioChannelsMode(int64_t mode) { setValue("audioChannelsMode", audioChannelsMode_, mode); }
    // Run at the end of every pass while set; the manager never clears it.
    const std::function<void()>& completionBlock() const { return completionBlock_; }
    void setCompletionBlock(std::function<void()> block) { completionBlock_ = std::move(block); }
    bool currentDeviceIsJacked() const { return currentDeviceIsJacked_; }

    // One configuration pass: choose the device, report changes, restore a default device that
    // changed meanwhile, run the completion block.
    void audioConfiguration();
    // Drops the device list, so the pass rebuilds it from the device model.
    void forceAudioConfiguration();
    std::vector<std::shared_ptr<KWBassAudioDevice>> getAudioDevices() const;
    std::shared_ptr<KWBassAudioDevice> audioDeviceWithName(const std::string& name) const;
    bool airplayDevicesAvailable() const;

    std::string className() const override { return "KWDeviceManager"; }

private:
    KWDeviceManager() = default;
    void addDefaultDeviceListener();

    std::weak_ptr<KWDeviceManagerDelegate> delegate_;
    std::vector<std::shared_ptr<KWBassAudioDevice>> audioDevices_;
    bool audioDevicesBuilt_ = false;
    std::shared_ptr<KWBassAudioDevice> currentAudioDevice_;
    std::optional<std::string> audioDeviceOutputName_;
    std::optional<std::string> airPlayAudioDeviceSource_;
    int64_t audioChannelsMode_ = -1;
    std::function<void()> completionBlock_;
    bool currentDeviceIsJacked_ = false;
    std::unique_ptr<AudioObjectPropertyListenerBlock> defaultDeviceListenerBlock_;
};
