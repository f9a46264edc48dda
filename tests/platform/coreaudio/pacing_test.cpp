// The null device on the real clock: it takes frames at the pace of the device's rate.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/coreaudio/AudioOutput.h"

namespace {

AudioObjectID nullOutput() {
    for (auto& info : AudioOutputDevices())
        if (info.name == "Null Output") return info.deviceID;
    return kAudioObjectUnknown;
}

TEST(NullOutputClock, PacesAtRealTime) {
    auto stream = AudioOutputOpen(nullOutput(), 48000);
    ASSERT_TRUE(stream);
    std::vector<float> period(size_t(stream->periodFrames()) * stream->channels(), 0.0f);
    const uint64_t total = 2 * 48000;
    uint64_t written = 0;
    auto start = std::chrono::steady_clock::now();
    while (written < total) {
        size_t n = std::min<uint64_t>(stream->periodFrames(), total - written);
        ASSERT_EQ(stream->write(period.data(), n), n);
        written += n;
    }
    // What was written is what has been heard plus what is still buffered.
    double heard = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double latency = stream->latency();
    EXPECT_GT(latency, 0.0);
    EXPECT_LT(latency, 0.2);
    EXPECT_NEAR(heard + latency, 2.0, 0.04);
}

TEST(NullOutputClock, InterruptWakesABlockedWriter) {
    auto stream = AudioOutputOpen(nullOutput(), 44100);
    ASSERT_TRUE(stream);
    std::vector<float> tenSeconds(441000u * stream->channels(), 0.0f);
    size_t taken = 0;
    std::thread writer([&] { taken = stream->write(tenSeconds.data(), 441000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    stream->interrupt();
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LT(taken, 441000u / 2);
    EXPECT_EQ(stream->write(tenSeconds.data(), 10), 0u);
}

}  // namespace
