#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/audio/output/output.h"
#include "platform/coreaudio/AudioOutput.h"

namespace kw::audio {

namespace {

class DeviceSink final : public OutputSink {
public:
    DeviceSink(std::unique_ptr<AudioOutputStream> stream, uint32_t mixChannels, int64_t bufferFrames)
        : stream_(std::move(stream)),
          mixChannels_(mixChannels ? mixChannels : stream_->channels()),
          deviceChannels_(stream_->channels()),
          buffer_(std::max<int64_t>(bufferFrames, 1)) {
        ring_.assign(size_t(buffer_ + 65536) * deviceChannels_, 0.0f);
        capacity_ = int64_t(ring_.size() / deviceChannels_);
        generation_ = stream_->formatGeneration();
    }

    ~DeviceSink() override { stream_->interrupt(); }

    uint32_t rate() const override { return stream_->sampleRate(); }
    uint32_t channels() const override { return mixChannels_; }

    size_t write(const float* frames, size_t count, bool) override {
        dropIfFormatChanged();
        // Into the buffer, laid out as the device wants (the mix's channels first, others
        // silent), a run up to the buffer's end at a time.
        for (size_t i = 0; i < count;) {
            const size_t at = size_t((tail_ + int64_t(i)) % capacity_);
            const size_t run = std::min(count - i, size_t(capacity_) - at);
            float* out = &ring_[at * deviceChannels_];
            const float* in = frames + i * mixChannels_;
            if (mixChannels_ == deviceChannels_) {
                std::copy_n(in, run * deviceChannels_, out);
            } else {
                for (size_t f = 0; f < run; f++)
                    for (uint32_t c = 0; c < deviceChannels_; c++)
                        out[f * deviceChannels_ + c] = c < mixChannels_ ? in[f * mixChannels_ + c] : 0.0f;
            }
            i += run;
        }
        tail_ += int64_t(count);
        queued_.store(tail_ - head_, std::memory_order_release);
        // Then to the device, keeping one buffer's length queued; the device paces this.
        while (tail_ - head_ > buffer_) {
            dropIfFormatChanged();
            if (tail_ - head_ <= buffer_) break;
            int64_t n = std::min<int64_t>(tail_ - head_ - buffer_, capacity_ - head_ % capacity_);
            size_t done = stream_->write(&ring_[size_t(head_ % capacity_) * deviceChannels_], size_t(n));
            head_ += int64_t(done);
            queued_.store(tail_ - head_, std::memory_order_release);
            if (done < size_t(n)) return 0;  // interrupted or failed
        }
        return count;
    }

    int64_t latencyFrames() const override {
        return queued_.load(std::memory_order_acquire) + int64_t(stream_->latency() * stream_->sampleRate());
    }

    void interrupt() override { stream_->interrupt(); }
    bool unpaced() const override { return stream_->unpaced(); }

private:
    // Frames queued here were mixed at the device's rate of that time: once the device runs at
    // another rate they would play at the wrong pitch, at the start of what is heard at the new
    // rate, so they go (the mix that follows is made at the new rate).
    void dropIfFormatChanged() {
        const uint64_t generation = stream_->formatGeneration();
        if (generation == generation_) return;
        generation_ = generation;
        head_ = tail_;
        queued_.store(0, std::memory_order_release);
    }

    std::unique_ptr<AudioOutputStream> stream_;
    uint32_t mixChannels_, deviceChannels_;
    int64_t buffer_, capacity_ = 0;
    std::vector<float> ring_;
    int64_t head_ = 0, tail_ = 0;  // frames handed to the device / queued, on the mixing thread
    std::atomic<int64_t> queued_{0};
    uint64_t generation_ = 0;
};

}  // namespace

std::unique_ptr<OutputSink> openDeviceSink(uint32_t deviceID, uint32_t rate, uint32_t mixChannels,
                                           int64_t bufferFrames) {
    auto stream = AudioOutputOpen(deviceID, rate);
    if (!stream || stream->channels() == 0) return nullptr;
    return std::make_unique<DeviceSink>(std::move(stream), mixChannels, bufferFrames);
}

}  // namespace kw::audio
