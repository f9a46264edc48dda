// A streaming resampler of interleaved 32-bit float frames, any channel count, on libsoxr.
//
// Memory is taken only by create() and setRates()/setQuality(); process(), drain() and
// reset() never allocate, so it may run on a mixing thread. Output is exact to the frame:
// N input frames, drained, give round(N * outRate / inRate) output frames, so positions
// counted in either rate stay sample-exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace kw::audio {

class Resampler final {
public:
    // `quality` is the library's resampling quality (the SRC option and attribute): 0 the
    // quickest, 1 low, 2 medium, 3 high, 4 and above very high. Null when the setup is refused.
    static std::unique_ptr<Resampler> create(unsigned channels, double inRate, double outRate, int quality);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    struct Result {
        size_t consumed = 0, produced = 0;
    };
    // Takes up to `inFrames` frames and writes up to `outFrames` frames.
    Result process(const float* in, size_t inFrames, float* out, size_t outFrames);
    // After the last input frame: writes what is still held back; 0 once all is out.
    size_t drain(float* out, size_t outFrames);
    // Forgets everything taken so far (a seek); the counts start again.
    void reset();

    // A new rate pair (a frequency attribute that changed) or quality. What the old setting
    // still held is kept and comes out first, so nothing is lost at the change. Allocates.
    bool setRates(double inRate, double outRate);
    bool setQuality(int quality);

    unsigned channels() const { return channels_; }
    double inRate() const { return inRate_; }
    double outRate() const { return outRate_; }
    int quality() const { return quality_; }
    // Frames taken and given since the last reset.
    int64_t framesIn() const { return framesIn_; }
    int64_t framesOut() const { return framesOut_; }
    // What `inFrames` input frames make once drained.
    static int64_t outputLength(int64_t inFrames, double inRate, double outRate);

private:
    Resampler() = default;
    bool open();
    bool reopen(double inRate, double outRate, int quality);
    size_t takeHeld(float* out, size_t outFrames);

    struct DeleteSoxr {
        void operator()(soxr* s) const;
    };
    std::unique_ptr<soxr, DeleteSoxr> soxr_;
    unsigned channels_ = 0;
    double inRate_ = 0, outRate_ = 0;
    int quality_ = 1;
    int64_t framesIn_ = 0, framesOut_ = 0;
    // The segment under the current rates: its input and output counts, for exact lengths.
    int64_t segIn_ = 0, segOut_ = 0;
    bool drained_ = false;
    std::vector<float> held_;  // output of an earlier rate pair not yet given out
    size_t heldPos_ = 0;
};

}  // namespace kw::audio
