#include "effects/KWParametricFilter.h"

#include "platform/foundation/log.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kGainThreshold = 0.2f;      // gains closer to 0 dB are applied as 0
constexpr float kBandwidthModeQ = 0.1f;     // a peaking filter with Q up to this uses its bandwidth
constexpr float kDefaultShelfSlope = 0.9f;  // a shelf's slope where its Q is no slope
constexpr float kDefaultQ = 0.7071f;        // where neither Q nor a bandwidth is given
constexpr int kLastType = BASS_BFX_BQF_HIGHSHELF;

// The Q of a band `bandwidth` octaves wide at `hz`, as the biquad effect reads a bandwidth
// (prewarped for the rate).
float qForBandwidth(float bandwidth, float hz, float rate) {
    const double w0 = 2 * M_PI * double(hz) / double(rate);
    return float(1 / (2 * std::sinh(std::log(2.0) / 2 * double(bandwidth) * w0 / std::sin(w0))));
}

using kw::bass::ChannelLock;

}  // namespace

extern "C" void calcBiquad(BIQUAD_COEFS* coefs, int type, float f, float fs, float Q, float g) {
    if (!coefs) return;
    *coefs = BIQUAD_COEFS{1, 0, 0, 0, 0};  // the identity, for a type without a section
    if (!(Q > 0)) Q = kDefaultQ;           // a missing Q would divide by zero
    const float K = std::tan(float(M_PI * double(f) / double(fs)));
    const float K2 = K * K;
    const float V = std::pow(10.0f, std::fabs(g) / 20.0f);
    const float rootV = std::sqrt(V);
    // Slopes below 0.3 are taken as 0.3: the damping grows without bound towards 0.293.
    const float S = float(1.0 / std::max(double(Q) - 0.293, 0.007));
    float n;
    BIQUAD_COEFS& c = *coefs;
    switch (type) {
    case 0:
        n = 1 / (1 + K / Q + K2);
        c.a0 = K2 * n, c.a1 = 2 * c.a0, c.a2 = c.a0, c.b1 = 2 * (K2 - 1) * n, c.b2 = (1 - K / Q + K2) * n;
        break;
    case 1:
        n = 1 / (1 + K / Q + K2);
        c.a0 = n, c.a1 = -2 * n, c.a2 = n, c.b1 = 2 * (K2 - 1) * n, c.b2 = (1 - K / Q + K2) * n;
        break;
    case 2:  // constant skirt gain: a peak gain of Q
        n = 1 / (1 + K / Q + K2);
        c.a0 = K * n, c.a1 = 0, c.a2 = -c.a0, c.b1 = 2 * (K2 - 1) * n, c.b2 = (1 - K / Q + K2) * n;
        break;
    case 3:  // constant 0 dB peak gain
        n = 1 / (1 + K / Q + K2);
        c.a0 = K / Q * n, c.a1 = 0, c.a2 = -c.a0, c.b1 = 2 * (K2 - 1) * n, c.b2 = (1 - K / Q + K2) * n;
        break;
    case 4:
        n = 1 / (1 + K / Q + K2);
        c.a0 = (1 + K2) * n, c.a1 = 2 * (K2 - 1) * n, c.a2 = c.a0, c.b1 = c.a1, c.b2 = (1 - K / Q + K2) * n;
        break;
    case 5:
        n = 1 / (1 + K / Q + K2);
        c.a0 = (1 - K / Q + K2) * n, c.a1 = 2 * (K2 - 1) * n, c.a2 = 1, c.b1 = c.a1, c.b2 = c.a0;
        break;
    case 6:
        if (g >= 0) {
            n = 1 / (1 + K / Q + K2);
            c.a0 = (1 + V * K / Q + K2) * n, c.a1 = 2 * (K2 - 1) * n, c.a2 = (1 - V * K / Q + K2) * n;
            c.b1 = c.a1, c.b2 = (1 - K / Q + K2) * n;
        } else {
            n = 1 / (1 + V * K / Q + K2);
            c.a0 = (1 + K / Q + K2) * n, c.a1 = 2 * (K2 - 1) * n, c.a2 = (1 - K / Q + K2) * n;
            c.b1 = c.a1, c.b2 = (1 - V * K / Q + K2) * n;
        }
        break;
    case 7:
        if (g >= 0) {
            n = 1 / (1 + S * K + K2);
            c.a0 = (1 + rootV * S * K + V * K2) * n, c.a1 = 2 * (V * K2 - 1) * n,
            c.a2 = (1 - rootV * S * K + V * K2) * n;
            c.b1 = 2 * (K2 - 1) * n, c.b2 = (1 - S * K + K2) * n;
        } else {
            n = 1 / (1 + rootV * S * K + V * K2);
            c.a0 = (1 + S * K + K2) * n, c.a1 = 2 * (K2 - 1) * n, c.a2 = (1 - S * K + K2) * n;
            c.b1 = 2 * (V * K2 - 1) * n, c.b2 = (1 - rootV * S * K + V * K2) * n;
        }
        break;
    case 8:
        if (g >= 0) {
            n = 1 / (1 + S * K + K2);
            c.a0 = (V + rootV * S * K + K2) * n, c.a1 = 2 * (K2 - V) * n, c.a2 = (V - rootV * S * K + K2) * n;
            c.b1 = 2 * (K2 - 1) * n, c.b2 = (1 - S * K + K2) * n;
        } else {
            n = 1 / (V + rootV * S * K + K2);
            c.a0 = (1 + S * K + K2) * n, c.a1 = 2 * (K2 - 1) * n, c.a2 = (1 - S * K + K2) * n;
            c.b1 = 2 * (K2 - V) * n, c.b2 = (V - rootV * S * K + K2) * n;
        }
        break;
    default: break;
    }
}

std::shared_ptr<KWParametricFilter> KWParametricFilter::initWithChannel(uint32_t channel) {
    return std::shared_ptr<KWParametricFilter>(new KWParametricFilter(channel));
}

KWParametricFilter::~KWParametricFilter() {
    if (!filterFx_) return;
    ChannelLock lock(bassChannel());
    filterFx_.reset();
}

void KWParametricFilter::setType(uint64_t type, float freq, float gain, float Q, float bandWidth) {
    Q_ = Q;
    type_ = type;
    frequency_ = freq;
    gain_ = std::fabs(gain) < kGainThreshold ? 0.0f : gain;
    if (type > uint64_t(kLastType)) {
        // No such filter: it passes the sound through, and is drawn so.
        kw::logFormat("Could not set parameters of Parametric EQ type: %llu error: %d",
                      static_cast<unsigned long long>(type), int(BASS_ERROR_ILLPARAM));
        if (filterFx_) {
            ChannelLock lock(bassChannel());
            filterFx_.reset();
        }
        calcBiquad(&bcoefs_, -1, frequency_, samplingRate_, Q_, gain_);
        return;
    }
    if (!filterFx_ && !filterFx_.set(bassChannel(), BASS_FX_BFX_BQF, priority_ + int32_t(index_))) {
        kw::logFormat("Could not create Parametric EQ FX: %d", BASS_ErrorGetCode());
        return;
    }

    // The record for the effect, and the Q that the coefficients take: the one the effect
    // applies, so that the drawn response is the one heard.
    BASS_BFX_BQF params{};
    params.lFilter = int(type_);
    params.fCenter = frequency_;
    params.lChannel = BASS_BFX_CHANALL;
    float appliedQ = Q_;
    switch (type_) {
    case BASS_BFX_BQF_PEAKINGEQ:
        params.fGain = gain_;
        if (Q_ > kBandwidthModeQ) {
            params.fQ = Q_;
            bandWidth_ = 0;
        } else {
            bandWidth_ = bandWidth;
            if (bandWidth_ > 0) {
                params.fBandwidth = bandWidth_;
                appliedQ = qForBandwidth(bandWidth_, frequency_, samplingRate_);
            } else {
                params.fQ = appliedQ = kDefaultQ;
            }
        }
        break;
    case BASS_BFX_BQF_LOWSHELF:
    case BASS_BFX_BQF_HIGHSHELF:
        params.fGain = gain_;
        if (!(Q_ > 0.3f && Q_ <= 1.0f)) Q_ = kDefaultShelfSlope;
        params.fS = appliedQ = Q_;
        break;
    default:  // the passes, band-passes, notch and all-pass: their width as a Q
        if (!(Q_ > 0)) appliedQ = bandWidth > 0 ? qForBandwidth(bandWidth, frequency_, samplingRate_) : kDefaultQ;
        params.fQ = appliedQ;
        break;
    }
    if (!BASS_FXSetParameters(filterFx_.get(), &params))
        kw::logFormat("Could not set parameters of Parametric EQ type: %llu error: %d",
                      static_cast<unsigned long long>(type_), BASS_ErrorGetCode());
    calcBiquad(&bcoefs_, int(type_), frequency_, samplingRate_, appliedQ, gain_);
}

float KWParametricFilter::response(float hz) const {
    const BIQUAD_COEFS& c = bcoefs_;
    const float w = float(M_PI) * hz / (samplingRate_ * 0.5f - 1.0f);
    const float half = std::sin(w / 2);
    const float phi = half * half;
    const float forward = c.a0 + c.a1 + c.a2;
    const float feedback = 1 + c.b1 + c.b2;
    const float N =
        forward * forward - 4 * (c.a0 * c.a1 + 4 * c.a0 * c.a2 + c.a1 * c.a2) * phi + 16 * c.a0 * c.a2 * phi * phi;
    const float D = feedback * feedback - 4 * (c.b1 + 4 * c.b2 + c.b1 * c.b2) * phi + 16 * c.b2 * phi * phi;
    const float result = (std::log(N) - std::log(D)) * 10000.0f / std::log(10.0f);
    // A squared magnitude a rounding below 0 is a zero of the filter (a notch at its centre).
    return std::isnan(result) ? -std::numeric_limits<float>::infinity() : result;
}
