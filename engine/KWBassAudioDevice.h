// One output device of the device model as the engine sees it: name, UID, the audio library's
// number of the device with the same name, channels, preferred speaker layout, data sources,
// headphone jack, exclusive ("hog") use, volume and sample rates. Class operations read and set
// the system's default output device.
//
// Failures of the device model never raise: every operation falls back to 0, NO, none, the
// empty string or -1. Exclusive use is process-wide state kept by the device model, so a new
// object for the same device sees what an earlier one set.
//
// Threads: every operation runs on the caller's thread. The layout listener is delivered on the
// main queue and posts "numberOfChannelsInDesiredLayoutConfiguration" there.
#pragma once

#include "engine/KWMatrix.h"
#include "platform/coreaudio/CoreAudioTypes.h"
#include "platform/foundation/observable.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KWBassAudioDevice;
class KWBassAudioDeviceSource;
class AudioObjectPropertyListenerBlock;

// Posted (object: the device) when the device's preferred speaker layout changes.
inline constexpr const char* kKWNumberOfChannelsInDesiredLayoutConfigurationNotification =
    "numberOfChannelsInDesiredLayoutConfiguration";

// A channel layout block read from the device; freed with the holder.
struct KWChannelLayoutFree {
    void operator()(AudioChannelLayout* layout) const { std::free(layout); }
};
using KWChannelLayoutRef = std::unique_ptr<AudioChannelLayout, KWChannelLayoutFree>;

class KWBassAudioDevice final : public kw::Observable {
public:
    // `deviceIndex`: its low 32 bits are the device model's id. Always gives a device, also for
    // one without output.
    static std::shared_ptr<KWBassAudioDevice> initWithDeviceIndex(uint64_t deviceIndex);
    ~KWBassAudioDevice() override;

    // ---- stored fields (set once at initialisation; the setters announce) ----
    uint32_t audioDeviceID() const { return audioDeviceID_; }
    void setAudioDeviceID(uint32_t id) { setValue("audioDeviceID", audioDeviceID_, id); }
    const std::string& deviceName() const { return deviceName_; }
    void setDeviceName(std::string name) { setValue("deviceName", deviceName_, std::move(name)); }
    // None when the device model gives no UID.
    const std::optional<std::string>& deviceUID() const { return deviceUID_; }
    void setDeviceUID(std::optional<std::string> uid) { setValue("deviceUID", deviceUID_, std::move(uid)); }
    int64_t bassDeviceIndex() const { return bassDeviceIndex_; }
    void setBassDeviceIndex(int64_t index) { setValue("bassDeviceIndex", bassDeviceIndex_, index); }
    int64_t numberOfChannels() const { return numberOfChannels_; }
    void setNumberOfChannels(int64_t channels) { setValue("numberOfChannels", numberOfChannels_, channels); }
    bool isOutput() const { return isOutput_; }
    void setIsOutput(bool output) { setValue("isOutput", isOutput_, output); }
    bool isAirplay() const { return isAirplay_; }
    void setIsAirplay(bool airplay) { setValue("isAirplay", isAirplay_, airplay); }
    // The data sources of an AirPlay device; empty (absent) for every other device.
    const std::vector<std::shared_ptr<KWBassAudioDeviceSource>>& outputDeviceSources() const {
        return outputDeviceSources_;
    }
    void setOutputDeviceSources(std::vector<std::shared_ptr<KWBassAudioDeviceSource>> sources) {
        setValue("outputDeviceSources", outputDeviceSources_, std::move(sources));
    }

    // ---- description ----
    std::string description() const override;
    std::string advancedDescription() const { return description(); }
    std::string className() const override { return "KWBassAudioDevice"; }
    // "Headphones" or "Internal Speakers" for "Built-in Output" by its jack; else deviceName.
    std::string humanReadableDeviceName() const;
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;

    // ---- layout ----
    KWChannelLayoutRef copyDevicePreferredLayout() const;
    int64_t numberOfChannelsInDesiredLayoutConfiguration() const;
    // Rows: speaker positions Left, Right, Center, LFE, surrounds, centres; columns: the
    // device's channels. None without a layout described channel by channel.
    KWMatrixRef assignmentMatrixForDevice() const;
    bool haseAnyReassignmentForChannelsCount(uint64_t channels) const;
    bool isStereoConfigurationSelected() const { return false; }
    static std::string channelLayoutLableFor(int64_t label);
    static std::string tagFromChannelLayout(int64_t tag);

    // ---- data sources ----
    std::vector<std::shared_ptr<KWBassAudioDeviceSource>> getOutputDeviceSources();
    void selectOutputDeviceSource(const std::shared_ptr<KWBassAudioDeviceSource>& source) const;
    bool outputDeviceSourceIsSelected(const std::shared_ptr<KWBassAudioDeviceSource>& source) const;
    std::shared_ptr<KWBassAudioDeviceSource> outputDeviceSourceWithName(const std::string& name) const;

    // ---- state ----
    bool isSystemDefault() const;
    bool hasJack() const;
    bool isJackConnected() const;
    float deviceVolume() const;
    void setDeviceVolume(float volume) const;
    bool unchangebleVolume() const;
    int32_t transportType() const;
    bool isAgrigateDevice() const;

    // ---- exclusive use ----
    int64_t hogedProcess() const;
    void trigerHoge() const;
    bool isInHogMode() const;
    bool isHogedByCurrentProcess() const;
    bool hogDevice() const;
    bool unhogDevice() const;

    // ---- sample rates ----
    std::optional<std::vector<float>> supportedSampleRates() const;
    bool supportsSampleRate(double rate) const;
    int64_t bestCompatibleSampleRateTo(int64_t rate) const;
    int64_t sampleRate() const;
    void setSampleRate(int64_t rate) const;

    // ---- lower level ----
    // One read of the main element into `data` (`size` bytes).
    OSStatus getProperty(uint32_t selector, uint32_t scope, uint32_t size, void* data) const;
    std::optional<std::string> getStringProperty(uint32_t selector, uint32_t scope) const;
    // Asks the size, then reads that many bytes into `data`.
    OSStatus copyProperty(uint32_t selector, uint32_t scope, uint32_t* size, std::vector<unsigned char>* data) const;
    int64_t getDeviceIndex(const std::optional<std::string>& name) const;
    int64_t getNumberOfChannels() const;

    // ---- class operations ----
    static uint32_t getDefaultDeviceID();
    static bool setDefaultDeviceID(uint32_t device);
    static std::string getNameForDeviceWithID(uint32_t device);
    static std::string getDefaultDeviceName();

private:
    KWBassAudioDevice() = default;
    void initialize(uint32_t device);
    void addLayoutListener();

    uint32_t audioDeviceID_ = 0;
    std::string deviceName_;
    std::optional<std::string> deviceUID_;
    int64_t bassDeviceIndex_ = -1;
    int64_t numberOfChannels_ = 0;
    bool isOutput_ = false;
    bool isAirplay_ = false;
    std::vector<std::shared_ptr<KWBassAudioDeviceSource>> outputDeviceSources_;
    std::unique_ptr<AudioObjectPropertyListenerBlock> layoutListener_;
};
