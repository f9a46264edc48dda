// The null device on the real clock: it takes frames at the pace of the device's rate.
#include <gtest/gtest.h>

#include <atomic>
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

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The device takes two seconds of frames no faster than the clock plays them. A busy machine
// only makes the writer later (and may run the buffer dry, which restarts the clock), so the
// time taken is a lower bound only.
TEST(NullOutputClock, TakesFramesNoFasterThanRealTime) {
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
    // What was written is what has been heard plus what is still buffered; the latency is read
    // first, so that time spent between the two readings counts as heard.
    double latency = stream->latency();
    double heard = secondsSince(start);
    EXPECT_GE(latency, 0.0);
    EXPECT_LE(latency, 0.1 + 1e-3) << "the buffer holds 100 ms";
    EXPECT_GE(heard + latency, 2.0 - 1e-3);
}

// The buffer drains at the rate of the clock: what it lost between two readings of the latency
// lies between the time that surely passed between them and the time that may have passed.
// A reading that finds the buffer dry (the machine held this thread up) is taken again.
TEST(NullOutputClock, BufferDrainsAtTheRateOfTheClock) {
    auto stream = AudioOutputOpen(nullOutput(), 48000);
    ASSERT_TRUE(stream);
    const size_t frames = 4800;  // the whole buffer
    std::vector<float> block(frames * stream->channels(), 0.0f);
    bool measured = false;
    for (int attempt = 0; attempt < 100 && !measured; attempt++) {
        ASSERT_EQ(stream->write(block.data(), frames), frames);
        auto t1 = std::chrono::steady_clock::now();
        double before = stream->latency();
        auto t2 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto t3 = std::chrono::steady_clock::now();
        double after = stream->latency();
        auto t4 = std::chrono::steady_clock::now();
        if (after <= 0.0) continue;
        const double atLeast = std::chrono::duration<double>(t3 - t2).count();
        const double atMost = std::chrono::duration<double>(t4 - t1).count();
        const double frame = 1.0 / 48000;
        EXPECT_GE(before - after, atLeast - 2 * frame);
        EXPECT_LE(before - after, atMost + 2 * frame);
        measured = true;
    }
    EXPECT_TRUE(measured) << "every reading found the buffer dry";
}

// A writer blocked on a full buffer returns at once when interrupted, with what it had written
// (far less than the ten seconds it was given), and later writes take nothing.
TEST(NullOutputClock, InterruptWakesABlockedWriter) {
    auto stream = AudioOutputOpen(nullOutput(), 44100);
    ASSERT_TRUE(stream);
    std::vector<float> tenSeconds(441000u * stream->channels(), 0.0f);
    std::atomic<size_t> taken{0};
    std::thread writer([&] { taken = stream->write(tenSeconds.data(), 441000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    stream->interrupt();
    writer.join();
    EXPECT_LT(secondsSince(start), 5.0) << "woken, not left to play the ten seconds";
    EXPECT_LT(taken, 441000u / 2);
    EXPECT_EQ(stream->write(tenSeconds.data(), 10), 0u);
}

}  // namespace
