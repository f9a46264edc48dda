// One data source (output port) of a device, such as a speaker of an AirPlay device. The device
// owns its sources; a source refers to its device weakly.
#pragma once

#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>
#include <string>

class KWBassAudioDevice;

class KWBassAudioDeviceSource final : public kw::Object {
public:
    // Reads the name through the device's data-source name translation; "(no name)" when the
    // device gives none.
    static std::shared_ptr<KWBassAudioDeviceSource> initWithSourceID(uint32_t sourceID,
                                                                     const std::shared_ptr<KWBassAudioDevice>& device);

    uint32_t sourceID() const { return sourceID_; }
    std::shared_ptr<KWBassAudioDevice> audioDevice() const { return audioDevice_.lock(); }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    // "<base> source name: <name>"
    std::string description() const override;
    std::string className() const override { return "KWBassAudioDeviceSource"; }

private:
    KWBassAudioDeviceSource() = default;

    uint32_t sourceID_ = 0;
    std::weak_ptr<KWBassAudioDevice> audioDevice_;
    std::string name_;
};
