// Exclusive use across processes: a second process takes a device and holds it until it exits.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioOutput.h"
#include "platform/coreaudio/ScriptedDevices.h"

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

    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string helper = std::getenv("KWAUDIO_TEST_HELPER");
    char* argv[] = {helper.data(), const_cast<char*>("hog"), const_cast<char*>(uid.c_str()), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, helper.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    char ready[6] = {};
    ASSERT_EQ(read(fromChild[0], ready, 6), 6);
    ASSERT_STREQ(std::string(ready, 5).c_str(), "ready");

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
    close(toChild[1]);
    int exitStatus = 0;
    ASSERT_EQ(waitpid(child, &exitStatus, 0), child);
    close(fromChild[0]);
    EXPECT_EQ(hogOwner(device), -1);
    EXPECT_EQ(toggleHog(device), noErr);
    EXPECT_EQ(hogOwner(device), getpid());
    EXPECT_EQ(toggleHog(device), noErr);
    EXPECT_EQ(hogOwner(device), -1);
}

}  // namespace
