// The fixture of the tests of streams played on a device: the library on a device of the model
// (the file output among them) on the fast clock or in real time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/coreaudio/ScriptedDevices.h"
#include "platform/dispatch/dispatch.h"
#include "tests/platform/audio/audio_test_util.h"

namespace kw::test {

class Playback : public ::testing::Test {
protected:
    // The model's devices keep the clock the process started with (fast here); "no sound" takes
    // the clock asked for when it is initialised.
    void init(DWORD device, bool fast, DWORD bufferMs = 500, DWORD periodMs = 20) {
        if (fast)
            setenv("KWAUDIO_CLOCK", "fast", 1);
        else
            unsetenv("KWAUDIO_CLOCK");
        BASS_SetConfig(BASS_CONFIG_BUFFER, bufferMs);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, periodMs);
        ASSERT_TRUE(BASS_Init(int(device), 44100, 0, nullptr, nullptr));
        for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
    }
    // Frees every device a test left initialised, not only its current one: a test that
    // initialised the file output and then chose another device would otherwise leave the next
    // test's initialisation of the file output failing.
    void TearDown() override {
        for (DWORD device = 0; device < 64; ++device)
            if (BASS_SetDevice(device)) BASS_Free();
    }
};

}  // namespace kw::test
