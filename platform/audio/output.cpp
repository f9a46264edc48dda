/*
 * Takes float frames at the pace of the steady clock, with no sound device behind it, and can
 * record them to a WAV file. The first write starts the clock; a write then blocks until enough
 * has been played for its frames to fit in the buffer, and latencyFrames() works out what is still
 * unheard from the same start. In fast mode no write waits. An interrupt is final: later writes
 * take nothing.
 */
#include "platform/audio/output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kw::audio {

namespace {

using Clock = std::chrono::steady_clock;

class ClockSink final : public OutputSink {
public:
    ClockSink(uint32_t rate, uint32_t channels, int64_t bufferFrames, bool fast, const std::string& path)
        : rate_(rate), channels_(channels), buffer_(std::max<int64_t>(bufferFrames, 1)), fast_(fast) {
        // If the file cannot be opened, file_ stays null and the sink runs on without recording.
        if (!path.empty()) {
            file_ = std::fopen(path.c_str(), "wb");
            if (file_) writeHeader();
        }
    }

    ~ClockSink() override {
        if (file_) {
            writeHeader();
            std::fclose(file_);
        }
    }

    uint32_t rate() const override { return rate_; }
    uint32_t channels() const override { return channels_; }

    size_t write(const float* frames, size_t count, bool silent) override {
        if (interrupted_) return 0;
        if (!started_) {
            start_ = Clock::now();
            // Stored before started_ is set, so that a latencyFrames() call that sees started_
            // also finds the start time.
            startNs_.store(start_.time_since_epoch().count(), std::memory_order_release);
            started_ = true;
        }
        if (!fast_) {
            // Wait until the clock has played enough that these frames fit in the buffer.
            int64_t mustHavePlayed = written_ + int64_t(count) - buffer_;
            // At 48000 Hz with a buffer of 4800 and 4800 written, 480 more frames need 480 played:
            // due 10 ms after the start. A writer that fell behind gets zero or a time already
            // past, and does not wait.
            if (mustHavePlayed > 0) {
                auto due = start_ + std::chrono::nanoseconds(mustHavePlayed * 1000000000LL / rate_);
                while (!interrupted_ && Clock::now() < due) std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(20)));
            }
        }
        if (file_) {
            std::fwrite(frames, sizeof(float), count * channels_, file_);
            dataBytes_ += uint64_t(count) * channels_ * sizeof(float);
        }
        written_ += int64_t(count);
        writtenShared_.store(written_, std::memory_order_release);
        return count;
    }

    int64_t latencyFrames() const override {
        int64_t written = writtenShared_.load(std::memory_order_acquire);
        if (fast_ || !started_) return std::min(written, buffer_);
        int64_t elapsedNs = Clock::now().time_since_epoch().count() - startNs_.load(std::memory_order_acquire);
        int64_t played = int64_t(double(elapsedNs) * 1e-9 * rate_);
        // 9600 frames written and 100 ms elapsed at 48000 Hz leave 4800; once the clock overtakes
        // the writer the answer stays 0.
        return std::clamp<int64_t>(written - played, 0, written);
    }

    void interrupt() override { interrupted_ = true; }

private:
    // Runs twice: on opening, to reserve the 44 bytes ahead of the samples, and on closing, when
    // dataBytes_ is final.
    void writeHeader() {
        auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, file_); };
        auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, file_); };
        std::fseek(file_, 0, SEEK_SET);
        uint32_t bytes = uint32_t(std::min<uint64_t>(dataBytes_, 0xFFFFFFF0u));
        std::fwrite("RIFF", 1, 4, file_);
        // The RIFF size leaves out its own first 8 bytes: 800 bytes of samples give 836.
        u32(36 + bytes);
        std::fwrite("WAVEfmt ", 1, 8, file_);
        u32(16), u16(3), u16(uint16_t(channels_)), u32(rate_), u32(rate_ * channels_ * 4), u16(uint16_t(channels_ * 4)), u16(32);
        std::fwrite("data", 1, 4, file_);
        u32(bytes);
        std::fseek(file_, 0, SEEK_END);
    }

    uint32_t rate_, channels_;
    int64_t buffer_;
    bool fast_;
    std::FILE* file_ = nullptr;
    uint64_t dataBytes_ = 0;
    std::atomic<bool> started_{false};
    Clock::time_point start_;  // the writing thread's own copy
    std::atomic<int64_t> startNs_{0};
    int64_t written_ = 0;
    std::atomic<int64_t> writtenShared_{0};
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<OutputSink> makeClockSink(uint32_t rate, uint32_t channels, int64_t bufferFrames, bool fast,
                                          const std::string& wavPath) {
    return std::make_unique<ClockSink>(rate, channels, bufferFrames, fast, wavPath);
}

bool fastClockRequested() {
    const char* v = std::getenv("KWAUDIO_CLOCK");
    return v && std::strcmp(v, "fast") == 0;
}

}  // namespace kw::audio
