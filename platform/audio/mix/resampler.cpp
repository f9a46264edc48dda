/*
 * Converts interleaved float frames from one rate to another through a soxr filter, counting
 * frames so that the drained output has exactly the length its input stands for. Input goes
 * through process until the signal ends, then drain pulls out the filter's tail, cut or padded to
 * that length. A change of rate or quality flushes the old filter into held_ and opens a new one;
 * process and drain both hand out held_ first. The seg counts cover the current filter alone,
 * while framesIn_ and framesOut_ run on across such changes until reset.
 */
#include "platform/audio/mix/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace kw::audio {

namespace {

unsigned long recipe(int quality) {
    switch (std::clamp(quality, 0, 4)) {
    case 0: return SOXR_QQ;
    case 1: return SOXR_LQ;
    case 2: return SOXR_MQ;
    case 3: return SOXR_HQ;
    default: return SOXR_VHQ;
    }
}

}  // namespace

std::unique_ptr<Resampler> Resampler::create(unsigned channels, double inRate, double outRate, int quality) {
    if (channels == 0 || !(inRate > 0) || !(outRate > 0) || !std::isfinite(inRate) || !std::isfinite(outRate))
        return nullptr;
    std::unique_ptr<Resampler> r(new Resampler);
    r->channels_ = channels;
    r->inRate_ = inRate;
    r->outRate_ = outRate;
    r->quality_ = std::clamp(quality, 0, 4);
    if (!r->open()) return nullptr;
    return r;
}

Resampler::~Resampler() = default;

void Resampler::DeleteSoxr::operator()(soxr* s) const { soxr_delete(s); }

bool Resampler::open() {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(recipe(quality_), 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);  // the caller's thread only
    soxr_.reset(soxr_create(inRate_, outRate_, channels_, &error, &io, &q, &rt));
    // Whatever soxr returned beside an error is dropped, so a null soxr_ is the one sign of a
    // failed open that the callers test.
    if (error) soxr_.reset();
    segIn_ = segOut_ = 0;
    drained_ = false;
    return soxr_ != nullptr;
}

int64_t Resampler::outputLength(int64_t inFrames, double inRate, double outRate) {
    return std::llround(double(inFrames) * outRate / inRate);
}

size_t Resampler::takeHeld(float* out, size_t outFrames) {
    // held_ and heldPos_ count samples, and the division gives whole frames: 600 samples with 200
    // taken leave 200 stereo frames.
    size_t n = std::min(outFrames, (held_.size() - heldPos_) / channels_);
    std::copy_n(held_.data() + heldPos_, n * channels_, out);
    heldPos_ += n * channels_;
    if (heldPos_ == held_.size()) {
        held_.clear();  // keeps the capacity
        heldPos_ = 0;
    }
    return n;
}

Resampler::Result Resampler::process(const float* in, size_t inFrames, float* out, size_t outFrames) {
    Result r;
    r.produced = takeHeld(out, outFrames);
    // Once held output has filled the buffer nothing is consumed, so the caller has to offer the
    // same input again. After a drain, input is likewise left untaken until reset or a reopen
    // clears drained_.
    if (!soxr_ || drained_ || r.produced == outFrames) {
        framesOut_ += int64_t(r.produced);
        return r;
    }
    static const float none = 0;  // a null input would mean the end of the signal
    size_t used = 0, made = 0;
    soxr_process(soxr_.get(), inFrames ? in : &none, inFrames, &used, out + r.produced * channels_,
                 outFrames - r.produced, &made);
    r.consumed = used;
    r.produced += made;
    segIn_ += int64_t(used);
    segOut_ += int64_t(made);
    framesIn_ += int64_t(used);
    framesOut_ += int64_t(r.produced);
    return r;
}

size_t Resampler::drain(float* out, size_t outFrames) {
    size_t done = takeHeld(out, outFrames);
    if (soxr_) {
        drained_ = true;
        // Exactly the length the segment's input stands for: what the filter still holds,
        // cut or (should it give less) completed with silence.
        int64_t due = outputLength(segIn_, inRate_, outRate_) - segOut_;
        // Say 100 frames went in at 44100 for 48000 and 100 have come out: the segment stands for
        // 109, so 9 more are written, over as many calls as the buffer size needs, and later calls
        // give 0.
        while (done < outFrames && due > 0) {
            size_t want = std::min<size_t>(outFrames - done, size_t(due));
            size_t made = 0;
            soxr_process(soxr_.get(), nullptr, 0, nullptr, out + done * channels_, want, &made);
            if (made == 0) {
                std::fill_n(out + done * channels_, want * channels_, 0.0f);
                made = want;
            }
            done += made;
            due -= int64_t(made);
            segOut_ += int64_t(made);
        }
    }
    framesOut_ += int64_t(done);
    return done;
}

void Resampler::reset() {
    if (soxr_) soxr_clear(soxr_.get());
    held_.clear();
    heldPos_ = 0;
    framesIn_ = framesOut_ = segIn_ = segOut_ = 0;
    drained_ = false;
}

bool Resampler::setRates(double inRate, double outRate) {
    if (!(inRate > 0) || !(outRate > 0) || !std::isfinite(inRate) || !std::isfinite(outRate)) return false;
    if (inRate == inRate_ && outRate == outRate_) return true;
    return reopen(inRate, outRate, quality_);
}

bool Resampler::setQuality(int quality) {
    quality = std::clamp(quality, 0, 4);
    return quality == quality_ || reopen(inRate_, outRate_, quality);
}

bool Resampler::reopen(double inRate, double outRate, int quality) {
    // Keep what the old filter still holds: it comes out ahead of the new filter's output.
    held_.erase(held_.begin(), held_.begin() + ptrdiff_t(heldPos_));
    heldPos_ = 0;
    if (soxr_ && !drained_) {
        size_t due = size_t(std::max<int64_t>(0, outputLength(segIn_, inRate_, outRate_) - segOut_));
        size_t at = held_.size();
        held_.resize(at + due * channels_);
        size_t got = 0;
        while (got < due) {
            size_t made = 0;
            soxr_process(soxr_.get(), nullptr, 0, nullptr, held_.data() + at + got * channels_, due - got, &made);
            if (made == 0) break;
            got += made;
        }
        // Where the filter gave less than was due, the rest is silence, so the old segment still
        // contributes its exact length.
        std::fill(held_.begin() + ptrdiff_t(at + got * channels_), held_.end(), 0.0f);
    }
    soxr_.reset();
    inRate_ = inRate;
    outRate_ = outRate;
    quality_ = quality;
    // If this fails soxr_ stays null: process and drain then only give out held_, and no input is
    // taken.
    return open();
}

}  // namespace kw::audio
