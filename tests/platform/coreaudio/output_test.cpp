// The output side with the fast clock: the file output (KWAUDIO_FILE_OUTPUT), scripted devices
// that write to files, rate changes, removal and interruption.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioOutput.h"
#include "platform/coreaudio/ScriptedDevices.h"

extern char** environ;

namespace {

// Samples stay interleaved. While valid is false the other fields may be empty or only partly
// filled, so tests assert valid before comparing them.
struct Wav {
    bool valid = false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<float> samples;
};

// An independent reader: walks the RIFF chunks and checks that the sizes agree with the file.
Wav readWav(const std::string& path) {
    Wav wav;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Chunk fields can sit at unaligned offsets, so the bytes are copied out with memcpy instead
    // of being read through a cast pointer. They are taken in host byte order, which matches the
    // file on a little-endian machine.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, &bytes[at], 2);
        return v;
    };
    // The length test comes first because the two comparisons read up to byte 11.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(&bytes[8], "WAVE", 4)) return wav;
    // The RIFF size leaves out its own eight-byte header, so a file of 108 bytes must say 100. A
    // header that was not updated after the last write fails here.
    if (u32(4) + 8 != bytes.size()) return wav;
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= bytes.size()) {
        uint32_t size = u32(at + 4);
        if (at + 8 + size > bytes.size()) return wav;
        if (!std::memcmp(&bytes[at], "fmt ", 4)) {
            wav.format = u16(at + 8);
            wav.channels = u16(at + 10);
            wav.rate = u32(at + 12);
            wav.bits = u16(at + 22);
            haveFormat = true;
        } else if (!std::memcmp(&bytes[at], "data", 4)) {
            wav.samples.resize(size / 4);
            std::memcpy(wav.samples.data(), &bytes[at + 8], size / 4 * 4);
            // Valid needs a format chunk before the data and the data chunk ending exactly at the
            // end of the file, so anything after the samples is rejected.
            wav.valid = haveFormat && at + 8 + size == bytes.size();
            return wav;
        }
        // Chunks are padded to an even length: one with 3 bytes of content moves the position by 8
        // + 3 + 1 = 12.
        at += 8 + size + (size & 1);
    }
    return wav;
}

AudioObjectID outputNamed(const std::string& name) {
    for (auto& info : AudioOutputDevices())
        if (info.name == name) return info.deviceID;
    return kAudioObjectUnknown;
}

// The index counts samples, not frames, so neighbouring channels get different values and a
// swapped or shifted channel shows up. The values climb by 0.001 and repeat after 1000 samples.
std::vector<float> ramp(size_t frames, UInt32 channels, float offset) {
    std::vector<float> data(frames * channels);
    for (size_t i = 0; i < data.size(); ++i) data[i] = offset + float(i % 1000) / 1000.0f;
    return data;
}

// The process ID keeps test runs going on at the same time from sharing a file.
std::string tempPath(const std::string& name) {
    return std::string(::testing::TempDir()) + "kwaudio-" + std::to_string(getpid()) + "-" + name;
}

TEST(FileOutput, WritesExactlyTheFramesWrittenAsFloatWav) {
    const std::string path = std::getenv("KWAUDIO_FILE_OUTPUT");
    AudioObjectID device = outputNamed("File Output");
    ASSERT_NE(device, kAudioObjectUnknown);

    auto stream = AudioOutputOpen(device, 48000);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->sampleRate(), 48000u);
    EXPECT_EQ(stream->channels(), 2u);
    auto data = ramp(12345, 2, 0.0f);
    // Uneven pieces, as a mixer with odd periods writes them.
    for (size_t at = 0, piece = 1; at < 12345; at += piece, piece = piece * 3 % 1001 + 1) {
        // The piece sizes run 1, 4, 13, 40, 121, 364, 92 and so on, between 1 and 1001 frames. The
        // last one is cut to what remains.
        size_t n = std::min<size_t>(piece, 12345 - at);
        ASSERT_EQ(stream->write(data.data() + at * 2, n), n);
    }
    // The stream is destroyed before the file is read, since the reader demands sizes that agree
    // with the finished file.
    stream.reset();
    Wav wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    // Format tag 3 means IEEE float samples in a WAV file.
    EXPECT_EQ(wav.format, 3);
    EXPECT_EQ(wav.bits, 32);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.samples, data);

    // Opened again at the same format, the file goes on; at another rate it starts anew.
    stream = AudioOutputOpen(device, 48000);
    // The offset of 2.0 keeps these samples clear of the first ramp, which stays below 1.0, so the
    // last sample shows which write it came from.
    auto more = ramp(100, 2, 2.0f);
    stream->write(more.data(), 100);
    stream.reset();
    wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.samples.size(), (12345u + 100u) * 2);
    EXPECT_EQ(wav.samples.back(), more.back());

    stream = AudioOutputOpen(device, 44100);
    stream->write(more.data(), 10);
    stream.reset();
    wav = readWav(path);
    EXPECT_EQ(wav.rate, 44100u);
    // Ten frames of two channels give 20 samples; the 24890 written at the earlier rate are gone.
    EXPECT_EQ(wav.samples.size(), 20u);
}

TEST(FileOutput, FileIsCompleteWhenTheProcessExitsWithTheOutputOpen) {
    const std::string path = tempPath("exit.wav");
    std::string variable = "KWAUDIO_FILE_OUTPUT=" + path;
    std::vector<char*> env;
    // An inherited setting is left out, so the child sees just the one appended below. The prefix
    // compared is 20 characters long, including the equals sign.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KWAUDIO_FILE_OUTPUT=", 20) != 0) env.push_back(*e);
    env.push_back(variable.data());
    // posix_spawn finds the end of the environment by this null pointer.
    env.push_back(nullptr);
    std::string helper = std::getenv("KWAUDIO_TEST_HELPER");
    char* argv[] = {helper.data(), const_cast<char*>("write-exit"), const_cast<char*>("777"), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    // The child must have ended before its file is read, and its exit status has meaning only
    // after a normal exit.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Wav wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.samples.size(), 777u * 2);
    EXPECT_EQ(wav.samples.front(), 0.25f);
    std::remove(path.c_str());
}

TEST(ScriptedOutput, RateChangeReopensTheOutputAndRemovalFailsIt) {
    ScriptedDevice description;
    description.name = "Scripted File";
    description.uid = "scripted-file";
    description.channels = 3;
    description.output = tempPath("scripted.wav");
    AudioObjectID device = KWScriptedDeviceAdd(description);

    // A rate the device does not offer opens at its nominal rate.
    auto stream = AudioOutputOpen(device, 22050);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->sampleRate(), 44100u);
    EXPECT_EQ(stream->channels(), 3u);
    auto data = ramp(500, 3, 0.0f);
    EXPECT_EQ(stream->write(data.data(), 500), 500u);

    AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    Float64 newRate = 48000;
    ASSERT_EQ(AudioObjectSetPropertyData(device, &rate, 0, nullptr, sizeof newRate, &newRate), noErr);
    // The new rate is visible right after the property is set, with no write in between; the
    // generation count is how a writer can notice the change.
    EXPECT_EQ(stream->sampleRate(), 48000u);
    EXPECT_EQ(stream->formatGeneration(), 1u);
    EXPECT_EQ(stream->write(data.data(), 200), 200u);

    // The stream is still open here, so the next write meets a device that has gone: it takes no
    // frames and the stream reports failure.
    ASSERT_TRUE(KWScriptedDeviceRemove(device));
    EXPECT_EQ(stream->write(data.data(), 10), 0u);
    EXPECT_TRUE(stream->failed());
    stream.reset();
    Wav wav = readWav(description.output);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.rate, 48000u);
    // Only the 200 frames after the rate change remain, 600 samples; the 500 frames written at
    // 44100 went when the file started anew.
    EXPECT_EQ(wav.samples.size(), 200u * 3);
    EXPECT_EQ(AudioOutputOpen(device, 48000), nullptr);
    std::remove(description.output.c_str());
}

TEST(NullOutput, FastClockRunsUnpaced) {
    auto stream = AudioOutputOpen(outputNamed("Null Output"), 48000);
    ASSERT_TRUE(stream);
    auto data = ramp(4800, stream->channels(), 0.0f);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(stream->write(data.data(), 4800), 4800u);  // 10 s of audio
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not paced";
    // Its buffer (100 ms) counts as full, as a writer keeps it in real time.
    EXPECT_EQ(stream->latency(), 0.1);
    // Frames still in the buffer do not count as played: 480000 written less 4800 buffered gives
    // 475200.
    EXPECT_EQ(stream->framesPlayed(), 480000u - 4800u);
    stream->discard();
    EXPECT_EQ(stream->latency(), 0.0) << "dropped";
    // Discarding empties the buffer, and the dropped frames then count as played, so the position
    // catches up with everything written.
    EXPECT_EQ(stream->framesPlayed(), 480000u);
}

}  // namespace
