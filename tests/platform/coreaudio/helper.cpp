// A second process for the tests: holds a device exclusively until its input closes, or
// writes to the file output and exits without closing it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioOutput.h"
#include "platform/coreaudio/ScriptedDevices.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hog") == 0) {
        ScriptedDevice device;
        device.name = std::string("Hog ") + argv[2];
        device.uid = argv[2];
        AudioObjectID id = KWScriptedDeviceAdd(device);
        AudioObjectPropertyAddress address{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
        SInt32 value = -1;
        if (AudioObjectSetPropertyData(id, &address, 0, nullptr, sizeof value, &value) != noErr) return 2;
        std::printf("ready\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;  // the lock goes with the process
    }
    if (argc == 3 && std::strcmp(argv[1], "write-exit") == 0) {
        long frames = std::strtol(argv[2], nullptr, 10);
        for (auto& info : AudioOutputDevices()) {
            if (info.name != "File Output") continue;
            auto stream = AudioOutputOpen(info.deviceID, 48000);
            if (!stream) return 3;
            std::vector<float> data(size_t(frames) * stream->channels(), 0.25f);
            stream->write(data.data(), size_t(frames));
            stream.release();  // left open on purpose: exit must complete the file
            std::exit(0);
        }
        return 4;
    }
    return 1;
}
