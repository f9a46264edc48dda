// One filter of a parametric equaliser: a biquad effect of the audio library on a channel, and
// the same filter's coefficients (calcBiquad) from which the host draws its frequency response.
#pragma once

#include "effects/KWDSP.h"
#include "platform/audio/holders.h"

#include <cstdint>
#include <memory>

extern "C" {
// A biquad section: y[n] = a0·x[n] + a1·x[n-1] + a2·x[n-2] - b1·y[n-1] - b2·y[n-2].
struct BIQUAD_COEFS {
    float a0, a1, a2;  // feed-forward
    float b1, b2;      // feedback
};

// The coefficients of a filter of `type` (the biquad effect's numbering: 0 low-pass, 1
// high-pass, 2 band-pass with a skirt gain of Q, 3 band-pass with a 0 dB peak, 4 notch,
// 5 all-pass, 6 peaking, 7 low shelf, 8 high shelf) at `f` Hz for the rate `fs`, with `Q` (for
// the shelves the slope, 0.3 to 1) and the gain `g` in dB; in single precision. Any other type
// is the identity.
void calcBiquad(BIQUAD_COEFS* coefs, int type, float f, float fs, float Q, float g);
}

class KWParametricFilter final : public KWDSP {
public:
    // A filter on `channel` (0 is allowed: such a filter only stores values), at 44100 Hz.
    static std::shared_ptr<KWParametricFilter> initWithChannel(uint32_t channel);
    // Release takes the effect off the channel, under its lock.
    ~KWParametricFilter() override;

    // Sets the filter: stores the values, makes the effect on first use, sets its parameters
    // and computes the coefficients. A gain below 0.2 dB in magnitude is 0. A peaking filter
    // with Q up to 0.1 is set by its bandwidth (octaves); a shelf takes Q as its slope when it
    // lies in (0.3, 1], else 0.9. Where Q is missing, the bandwidth gives it, else 0.707. A
    // filter whose effect cannot be made keeps no coefficients; a type past 8 is refused.
    void setType(uint64_t type, float freq, float gain, float Q, float bandWidth);

    // The filter's gain at `hz` in thousandths of a dB, from its coefficients at samplingRate.
    float response(float hz) const;

    // The biquad effect (0 until first made) and the base of its priority (added to index).
    HFX filterFx() const { return filterFx_.get(); }
    int32_t priority() const { return priority_; }

    // Plain values: setting one alone does not touch the effect.
    uint64_t type() const { return type_; }
    void setType(uint64_t type) { type_ = type; }
    float frequency() const { return frequency_; }
    void setFrequency(float frequency) { frequency_ = frequency; }
    float gain() const { return gain_; }
    void setGain(float gain) { gain_ = gain; }
    float Q() const { return Q_; }
    void setQ(float Q) { Q_ = Q; }
    float bandWidth() const { return bandWidth_; }
    void setBandWidth(float bandWidth) { bandWidth_ = bandWidth; }
    float samplingRate() const { return samplingRate_; }
    void setSamplingRate(float rate) { samplingRate_ = rate; }
    uint64_t index() const { return index_; }
    void setIndex(uint64_t index) { index_ = index; }
    BIQUAD_COEFS bcoefs() const { return bcoefs_; }
    void setBcoefs(const BIQUAD_COEFS& coefs) { bcoefs_ = coefs; }

private:
    explicit KWParametricFilter(uint32_t channel) : KWDSP(channel) {}

    kw::bass::Effect filterFx_;
    int32_t priority_ = 0;
    uint64_t type_ = 0;
    float frequency_ = 0, gain_ = 0, Q_ = 0, bandWidth_ = 0;
    float samplingRate_ = 44100;
    uint64_t index_ = 0;
    BIQUAD_COEFS bcoefs_{};
};
