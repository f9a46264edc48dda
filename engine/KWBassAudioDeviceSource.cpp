/*
 * Turns a data source id into an object with a readable name, asking the device once at creation
 * and keeping the answer.
 */
#include "engine/KWBassAudioDeviceSource.h"

#include "engine/KWBassAudioDevice.h"
#include "platform/coreaudio/AudioHardware.h"

std::shared_ptr<KWBassAudioDeviceSource> KWBassAudioDeviceSource::initWithSourceID(
    uint32_t sourceID, const std::shared_ptr<KWBassAudioDevice>& device) {
    std::shared_ptr<KWBassAudioDeviceSource> source(new KWBassAudioDeviceSource());
    source->sourceID_ = sourceID;
    source->audioDevice_ = device;

    AudioStringRef name = nullptr;
    UInt32 input = sourceID;
    // The query reads the id through the first pointer and writes the name through the second, so
    // `size` below is that of this struct, not of the text.
    AudioValueTranslation translation{&input, sizeof input, &name, sizeof name};
    UInt32 size = sizeof translation;
    AudioObjectPropertyAddress address{kAudioDevicePropertyDataSourceNameForIDCFString, kAudioObjectPropertyScopeOutput,
                                       kAudioObjectPropertyElementMain};
    OSStatus status =
        device ? AudioObjectGetPropertyData(device->audioDeviceID(), &address, 0, nullptr, &size, &translation)
               : kAudioHardwareBadObjectError;
    source->name_ = status == noErr && name ? AudioStringGetUTF8(name) : "(no name)";
    // The caller owns the returned string reference, so it is released here, only after its text
    // has been copied into name_.
    AudioStringRelease(name);
    return source;
}

std::string KWBassAudioDeviceSource::description() const {
    return kw::Object::description() + " source name: " + name_;
}
