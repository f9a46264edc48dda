// The ALSA backend without sound hardware: PCMs configured by the test (a private asoundrc)
// that write what they are given to raw files through ALSA's own file and null plug-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioOutput.h"
#include "platform/coreaudio/ScriptedDevices.h"

namespace {

// Sends audio through ALSA PCMs that write to files and compares those files with the frames sent.
// The suite's setup creates this folder, writes the PCM definitions into it and points HOME there,
// which has to happen before ALSA is first used. The tests then look the PCMs up by "alsa:" uid,
// check the properties the device model reports for them, or open a stream, write a sine and read
// the raw file back. A stream is closed before its file is read.
std::string gFolder;

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The second, default-constructed iterator marks the end of the stream. istreambuf_iterator
    // reads the bytes as they are and skips no whitespace.
    return {std::istreambuf_iterator<char>(in), {}};
}

class Alsa : public ::testing::Test {
protected:
    // Before the model starts: ALSA reads the configuration once, from $HOME/.asoundrc.
    static void SetUpTestSuite() {
        // With repeated runs in one process the setup is called again. The configuration has
        // already been read by then, so the first folder must stay in use.
        if (!gFolder.empty()) return;
        char pattern[] = "/tmp/kwaudio-alsa-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        gFolder = pattern;
        // Removed at process exit and not after the suite, so that the folder survives repeated
        // runs.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(gFolder, ignored);
        });
        std::ofstream rc(gFolder + "/.asoundrc");
        // kwfloat writes what it gets straight to float.raw. kws16 converts to S16_LE and passes
        // the result on to kwfile16, which writes s16.raw. Only kwfloat and kws16 carry a hint
        // description, and that decides whether a PCM is offered as a device.
        rc << "pcm.kwfloat {\n type file\n slave.pcm \"null\"\n file \"" << gFolder << "/float.raw\"\n format \"raw\"\n"
           << " hint { show on description \"KW Float Output\" }\n}\n"
           << "pcm.kwfile16 {\n type file\n slave.pcm \"null\"\n file \"" << gFolder
           << "/s16.raw\"\n format \"raw\"\n}\n"
           << "pcm.kws16 {\n type linear\n slave { pcm \"kwfile16\" format S16_LE }\n"
           << " hint { show on description \"KW S16 Output\" }\n}\n";
        // Closed here so that the whole text is on disk before ALSA can read it.
        rc.close();
        setenv("HOME", gFolder.c_str(), 1);
        // ALSA can also take user settings from below XDG_CONFIG_HOME, and the developer's own
        // must not mix with these.
        unsetenv("XDG_CONFIG_HOME");
    }
};

// Interleaved frames at half of full scale. Each channel is shifted by one radian from the one
// before, so swapped channels would show up in the comparison.
std::vector<float> sine(size_t frames, UInt32 channels) {
    std::vector<float> data(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (UInt32 c = 0; c < channels; ++c) data[i * channels + c] = 0.5f * std::sin(0.01f * float(i) + float(c));
    return data;
}

TEST_F(Alsa, ConfiguredPcmsAreDevicesWithDiscreteRates) {
    AudioObjectID device = KWAudioDeviceWithUID("alsa:kwfloat");
    ASSERT_NE(device, kAudioObjectUnknown);
    EXPECT_NE(KWAudioDeviceWithUID("alsa:kws16"), kAudioObjectUnknown);
    EXPECT_EQ(KWAudioDeviceWithUID("alsa:kwfile16"), kAudioObjectUnknown) << "no description: not offered";

    bool listed = false;
    for (auto& info : AudioOutputDevices())
        if (info.deviceID == device) {
            listed = true;
            EXPECT_EQ(info.name, "KW Float Output");
            EXPECT_EQ(info.channels, 2u);
            EXPECT_EQ(info.sampleRate, 44100u);
        }
    EXPECT_TRUE(listed);

    AudioObjectPropertyAddress rates{kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeOutput,
                                     0};
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(device, &rates, 0, nullptr, &size), noErr);
    // The size call gives bytes, and the buffer is sized from it: 11 rates need 11 *
    // sizeof(AudioValueRange).
    std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
    ASSERT_EQ(AudioObjectGetPropertyData(device, &rates, 0, nullptr, &size, ranges.data()), noErr);
    ASSERT_EQ(ranges.size(), 11u) << "every standard rate, each on its own";
    for (auto& range : ranges) EXPECT_EQ(range.mMinimum, range.mMaximum);
    EXPECT_EQ(ranges.front().mMinimum, 8000.0);
    EXPECT_EQ(ranges.back().mMinimum, 192000.0);

    AudioObjectPropertyAddress layout{kAudioDevicePropertyPreferredChannelLayout, kAudioObjectPropertyScopeOutput, 0};
    // Room for the header and exactly two descriptions, which is what a stereo device should need.
    std::vector<unsigned char> bytes(kAudioChannelLayoutHeaderSize + 2 * sizeof(AudioChannelDescription));
    size = UInt32(bytes.size());
    ASSERT_EQ(AudioObjectGetPropertyData(device, &layout, 0, nullptr, &size, bytes.data()), noErr);
    auto* described = reinterpret_cast<AudioChannelLayout*>(bytes.data());
    EXPECT_EQ(described->mChannelLayoutTag, kAudioChannelLayoutTag_UseChannelDescriptions);
    ASSERT_EQ(described->mNumberChannelDescriptions, 2u);
    EXPECT_EQ(described->mChannelDescriptions[0].mChannelLabel, kAudioChannelLabel_Left);
    EXPECT_EQ(described->mChannelDescriptions[1].mChannelLabel, kAudioChannelLabel_Right);
}

TEST_F(Alsa, FloatFramesReachThePcmUnchanged) {
    auto stream = AudioOutputOpen(KWAudioDeviceWithUID("alsa:kwfloat"), 48000);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->sampleRate(), 48000u);
    auto data = sine(9600, 2);
    ASSERT_EQ(stream->write(data.data(), 9600), 9600u);
    // Destroying the stream closes the PCM, so the file is complete when it is read.
    stream.reset();
    auto bytes = readAll(gFolder + "/float.raw");
    // 9600 frames * 2 channels * 4 bytes = 76800 bytes. An exact size also rules out added silence
    // and lost frames.
    ASSERT_EQ(bytes.size(), data.size() * sizeof(float));
    EXPECT_EQ(std::memcmp(bytes.data(), data.data(), bytes.size()), 0);
}

TEST_F(Alsa, IntegerPcmsGetConvertedFrames) {
    auto stream = AudioOutputOpen(KWAudioDeviceWithUID("alsa:kws16"), 44100);
    ASSERT_TRUE(stream);
    auto data = sine(4410, 2);
    data[0] = 1.5f;  // out of range: clipped, not wrapped
    data[1] = -1.5f;
    ASSERT_EQ(stream->write(data.data(), 4410), 4410u);
    stream.reset();
    auto bytes = readAll(gFolder + "/s16.raw");
    // Two bytes a sample now: 4410 * 2 * 2 = 17640 bytes.
    ASSERT_EQ(bytes.size(), data.size() * sizeof(int16_t));
    std::vector<int16_t> samples(data.size());
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    EXPECT_EQ(samples[0], 32767);
    // Accepts both -32767 and -32768, as converters differ in the value they clip to.
    EXPECT_LE(samples[1], -32767);
    // Starts at 2 because the first two samples were overwritten with out-of-range values. The
    // tolerance covers rounding and a scale of 32768 in place of 32767, which differ by at most
    // 0.5 at this amplitude.
    for (size_t i = 2; i < data.size(); ++i) ASSERT_NEAR(samples[i], data[i] * 32767.0f, 1.5) << i;
}

}  // namespace
