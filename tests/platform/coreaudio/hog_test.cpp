// Exclusive use across processes: a second process takes a device and holds it until it exits.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioOutput.h"
#include "platform/coreaudio/ScriptedDevices.h"
#include "tests/platform/coreaudio/hog_process.h"

namespace {

SInt32 hogOwner(AudioObjectID device) {
    AudioObjectPropertyAddress hog{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput, 0};
    SInt32 owner = 0;
    UInt32 size = sizeof owner;
    EXPECT_EQ(AudioObjectGetPropertyData(device, &hog, 0, nullptr, &size, &owner), noErr);
    return owner;
}

OSStatus toggleHog(AudioObjectID device) {
    AudioObjectPropertyAddress hog{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput, 0};
    SInt32 value = -1;
    return AudioObjectSetPropertyData(device, &hog, 0, nullptr, sizeof value, &value);
}

TEST(HogMode, HeldByAnotherProcessUntilItExits) {
    const std::string uid = "hog-test-" + std::to_string(getpid());
    ScriptedDevice description;
    description.name = "Shared Device";
    description.uid = uid;
    AudioObjectID device = KWScriptedDeviceAdd(description);
    ASSERT_EQ(hogOwner(device), -1);

    HogProcess other(uid);
    ASSERT_TRUE(other.took());
    const pid_t child = other.pid();

    // Seen as taken by the other process: no toggle, no output, listed as disabled.
    EXPECT_EQ(hogOwner(device), child);
    EXPECT_EQ(toggleHog(device), kAudioDevicePermissionsError);
    EXPECT_EQ(hogOwner(device), child);
    OSStatus status = noErr;
    EXPECT_EQ(AudioOutputOpen(device, 44100, &status), nullptr);
    EXPECT_EQ(status, kAudioDevicePermissionsError);
    for (auto& info : AudioOutputDevices())
        if (info.deviceID == device) {
            EXPECT_FALSE(info.enabled);
        }

    // The process ends without giving the device back: the device is free all the same.
    other.release();
    EXPECT_EQ(hogOwner(device), -1);
    EXPECT_EQ(toggleHog(device), noErr);
    EXPECT_EQ(hogOwner(device), getpid());
    EXPECT_EQ(toggleHog(device), noErr);
    EXPECT_EQ(hogOwner(device), -1);
}

}  // namespace
