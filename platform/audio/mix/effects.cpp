// The chain's members: DSP procedures of the caller, and the effects of the effects add-on
// (volume, peaking equaliser bands, biquad filters). All work in place on interleaved float.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/audio/channel_chain.h"
#include "platform/audio/core/errors.h"
#include "platform/audio/mix/channel.h"

namespace kw::audio {

namespace {

class DspItem final : public ChainItem {
public:
    DSPPROC* proc = nullptr;
    void* user = nullptr;
    void process(Channel& channel, float* frames, size_t count) override {
        proc(handle(), channel.handle(), frames, DWORD(count * channel.chans * sizeof(float)), user);
    }
};

// An effect: parameters are read and written under the owning channel's lock.
class Effect : public ChainItem {
public:
    DWORD type = 0;
    virtual bool setParameters(const void* params, const Channel& channel) = 0;
    virtual bool getParameters(void* params) const = 0;
};

bool affects(int mask, uint32_t channel) { return mask == -1 || (channel < 31 && ((mask >> channel) & 1)); }

class VolumeEffect final : public Effect {
public:
    explicit VolumeEffect(uint32_t chans) : volumes_(chans, 1.0f) {}

    bool setParameters(const void* p, const Channel&) override {
        auto& v = *static_cast<const BASS_BFX_VOLUME*>(p);
        if (!std::isfinite(v.fVolume) || v.fVolume < 0) return false;
        if (v.lChannel == 0) {
            global_ = v.fVolume;
        } else {
            for (uint32_t c = 0; c < volumes_.size(); c++)
                if (affects(v.lChannel, c)) volumes_[c] = v.fVolume;
        }
        return true;
    }

    bool getParameters(void* p) const override {
        auto& v = *static_cast<BASS_BFX_VOLUME*>(p);
        if (v.lChannel == 0) {
            v.fVolume = global_;
            return true;
        }
        for (uint32_t c = 0; c < volumes_.size(); c++)
            if (affects(v.lChannel, c)) {
                v.fVolume = volumes_[c];
                return true;
            }
        return false;
    }

    void process(Channel& channel, float* frames, size_t count) override {
        uint32_t chans = uint32_t(volumes_.size());
        for (uint32_t c = 0; c < chans; c++) {
            float g = global_ * volumes_[c];
            if (g == 1.0f) continue;
            for (size_t i = 0; i < count; i++) frames[i * chans + c] *= g;
        }
    }

private:
    float global_ = 1.0f;
    std::vector<float> volumes_;
};

// A second-order section in transposed direct form II, state in double so that low bands at
// high rates stay quiet.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    bool bypass = true;
    float scale = 1.0f;  // a plain gain instead of a filter (a shelf beyond the band)

    void run(float* frames, size_t count, uint32_t chans, uint32_t c, double* z) const {
        double z1 = z[0], z2 = z[1];
        for (size_t i = 0; i < count; i++) {
            double x = frames[i * chans + c];
            double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            frames[i * chans + c] = float(y);
        }
        // Flush denormals so that a silent tail does not slow the mixing down.
        z[0] = std::fabs(z1) < 1e-30 ? 0 : z1;
        z[1] = std::fabs(z2) < 1e-30 ? 0 : z2;
    }
};

enum class Shape { LowPass, HighPass, BandPass, BandPassQ, Notch, AllPass, Peaking, LowShelf, HighShelf };

// Parameters that a filter can be designed from: finite, and within what any equaliser uses
// (gains beyond 60 dB or slopes beyond 1 only make the filter blow up).
bool filterParametersSound(float center, float gain, float bandwidth, float q, float slope) {
    for (float v : {center, gain, bandwidth, q, slope})
        if (!std::isfinite(v)) return false;
    return center > 0 && std::fabs(gain) <= 60 && bandwidth >= 0 && bandwidth <= 10 && q >= 0 && q <= 100 &&
           slope >= 0 && slope <= 1;
}

bool coefficientsFinite(const Biquad& f) {
    for (double v : {f.b0, f.b1, f.b2, f.a1, f.a2, double(f.scale)})
        if (!std::isfinite(v)) return false;
    return true;
}

// Coefficients after the well-known cookbook forms. A centre at or above half the rate is out of
// the band the signal can hold: the filter becomes what it tends to there (a pass, a cut or a
// plain gain), which keeps it stable whatever the rate.
Biquad design(Shape shape, double rate, double centre, double gainDb, double bandwidth, double q, double s) {
    Biquad f;
    double nyquist = rate / 2;
    double A = std::pow(10.0, gainDb / 40);
    if (centre >= nyquist * 0.999) {
        switch (shape) {
        case Shape::HighPass: f.bypass = false, f.b0 = 0; break;
        case Shape::LowShelf: f.scale = float(A * A); break;
        default: break;  // low-pass, band, notch, all-pass, peaking, high shelf: nothing changes
        }
        if (f.scale != 1.0f) f.bypass = true;
        return f;
    }
    centre = std::max(centre, 1.0);
    double w0 = 2 * std::numbers::pi * centre / rate, cs = std::cos(w0), sn = std::sin(w0);
    double alpha;
    if (q > 0)
        alpha = sn / (2 * q);
    else if (bandwidth > 0)
        alpha = sn * std::sinh(std::numbers::ln2 / 2 * bandwidth * w0 / sn);
    else
        alpha = sn / (2 * std::numbers::sqrt2 / 2);
    if (shape == Shape::LowShelf || shape == Shape::HighShelf) {
        if (s > 0)
            alpha = sn / 2 * std::sqrt(std::max(0.0, (A + 1 / A) * (1 / s - 1) + 2));
        else if (q <= 0)
            alpha = sn / 2 * std::sqrt(2.0);  // slope 1
    }
    alpha = std::min(alpha, 1e4);
    double b0, b1, b2, a0, a1, a2, sa = 2 * std::sqrt(A) * alpha;
    switch (shape) {
    case Shape::LowPass: b0 = (1 - cs) / 2, b1 = 1 - cs, b2 = b0, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha; break;
    case Shape::HighPass:
        b0 = (1 + cs) / 2, b1 = -(1 + cs), b2 = b0, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
        break;
    case Shape::BandPass: b0 = sn / 2, b1 = 0, b2 = -sn / 2, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha; break;
    case Shape::BandPassQ: b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha; break;
    case Shape::Notch: b0 = 1, b1 = -2 * cs, b2 = 1, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha; break;
    case Shape::AllPass:
        b0 = 1 - alpha, b1 = -2 * cs, b2 = 1 + alpha, a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
        break;
    case Shape::Peaking:
        b0 = 1 + alpha * A, b1 = -2 * cs, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * cs, a2 = 1 - alpha / A;
        break;
    case Shape::LowShelf:
        b0 = A * ((A + 1) - (A - 1) * cs + sa), b1 = 2 * A * ((A - 1) - (A + 1) * cs),
        b2 = A * ((A + 1) - (A - 1) * cs - sa);
        a0 = (A + 1) + (A - 1) * cs + sa, a1 = -2 * ((A - 1) + (A + 1) * cs), a2 = (A + 1) + (A - 1) * cs - sa;
        break;
    case Shape::HighShelf:
    default:
        b0 = A * ((A + 1) + (A - 1) * cs + sa), b1 = -2 * A * ((A - 1) + (A + 1) * cs),
        b2 = A * ((A + 1) + (A - 1) * cs - sa);
        a0 = (A + 1) - (A - 1) * cs + sa, a1 = 2 * ((A - 1) - (A + 1) * cs), a2 = (A + 1) - (A - 1) * cs - sa;
        break;
    }
    f.b0 = b0 / a0, f.b1 = b1 / a0, f.b2 = b2 / a0, f.a1 = a1 / a0, f.a2 = a2 / a0;
    f.bypass = false;
    return f;
}

// The biquad effect's peaking band and shelves: the bilinear transforms (prewarped at the
// centre) of the analog sections
//   peaking boost  (s² + (V/Q)s + 1) / (s² + s/Q + 1), a cut the inverse with the same Q,
//   low shelf      (s² + √V·D·s + V) / (s² + D·s + 1), high shelf (V·s² + √V·D·s + 1) / (s² + D·s + 1),
// V the linear gain; a cut is the boost's inverse. These are the forms an equaliser draws its
// response from (its biquad coefficients), so what is heard is what is drawn. The peaking Q is
// fQ, else the Q that spans fBandwidth octaves, else 1/√2; a shelf's damping D is
// 1 / (fS - 0.293) for a slope fS (√2 at 1: the steepest shelf without overshoot, gentler below),
// else 1/fQ, else √2.
Biquad designBiquadBand(Shape shape, double rate, double centre, double gainDb, double bandwidth, double q, double s) {
    if (centre >= rate / 2 * 0.999) return design(shape, rate, centre, gainDb, bandwidth, q, s);
    centre = std::max(centre, 1.0);
    const double w0 = 2 * std::numbers::pi * centre / rate;
    const double K = std::tan(w0 / 2), K2 = K * K, V = std::pow(10.0, std::fabs(gainDb) / 20), rootV = std::sqrt(V);
    double b[3], a[3];
    auto section = [K, K2](double* c, double s2, double s1, double s0) {
        // s2·s² + s1·s + s0 with s = (1 - z⁻¹) / (K (1 + z⁻¹)), times K².
        c[0] = s2 + s1 * K + s0 * K2, c[1] = 2 * (s0 * K2 - s2), c[2] = s2 - s1 * K + s0 * K2;
    };
    if (shape == Shape::Peaking) {
        if (q <= 0)
            q = bandwidth > 0 ? 1 / (2 * std::sinh(std::numbers::ln2 / 2 * bandwidth * w0 / std::sin(w0)))
                              : std::numbers::sqrt2 / 2;
        q = std::max(q, 1e-4);
        section(b, 1, V / q, 1);
        section(a, 1, 1 / q, 1);
    } else {
        const double damping = s > 0 ? 1 / std::max(s - 0.293, 0.007) : q > 0 ? 1 / q : std::numbers::sqrt2;
        if (shape == Shape::LowShelf)
            section(b, 1, rootV * damping, V);
        else
            section(b, V, rootV * damping, 1);
        section(a, 1, damping, 1);
    }
    if (gainDb < 0) std::swap(b, a);
    Biquad f;
    f.b0 = b[0] / a[0], f.b1 = b[1] / a[0], f.b2 = b[2] / a[0], f.a1 = a[1] / a[0], f.a2 = a[2] / a[0];
    f.bypass = false;
    return f;
}

// One filter over the channels its mask selects.
struct Filter {
    Biquad coeffs;
    int mask = -1;
    std::vector<double> state;  // two per channel

    void run(float* frames, size_t count, uint32_t chans) {
        for (uint32_t c = 0; c < chans; c++) {
            if (!affects(mask, c)) continue;
            if (!coeffs.bypass)
                coeffs.run(frames, count, chans, c, &state[2 * c]);
            else if (coeffs.scale != 1.0f)
                for (size_t i = 0; i < count; i++) frames[i * chans + c] *= coeffs.scale;
        }
    }
};

class PeakEqEffect final : public Effect {
public:
    explicit PeakEqEffect(uint32_t chans) : chans_(chans) {}

    bool setParameters(const void* p, const Channel& channel) override {
        auto v = *static_cast<const BASS_BFX_PEAKEQ*>(p);
        if (v.lBand < 0 || !filterParametersSound(v.fCenter, v.fGain, v.fBandwidth, v.fQ, 0)) return false;
        if (v.fQ == 0 && v.fBandwidth == 0) v.fBandwidth = 1;
        Biquad coeffs = design(Shape::Peaking, channel.freq, v.fCenter, v.fGain, v.fBandwidth, v.fQ, 0);
        if (!coefficientsFinite(coeffs)) return false;
        auto it = std::lower_bound(bands_.begin(), bands_.end(), v.lBand,
                                   [](const Band& b, int n) { return b.params.lBand < n; });
        if (it == bands_.end() || it->params.lBand != v.lBand) {
            it = bands_.insert(it, Band{});
            it->filter.state.assign(2 * chans_, 0.0);
        }
        it->params = v;
        it->filter.mask = v.lChannel;
        it->filter.coeffs = coeffs;
        return true;
    }

    bool getParameters(void* p) const override {
        auto& v = *static_cast<BASS_BFX_PEAKEQ*>(p);
        for (const Band& b : bands_)
            if (b.params.lBand == v.lBand) {
                v = b.params;
                return true;
            }
        return false;  // a band is made by setting it, never by reading it
    }

    void process(Channel&, float* frames, size_t count) override {
        if (chans_ == 2 && cascadeStereo(frames, count)) return;
        if (chans_ == 2) {
            // Both sides side by side: their delays are independent, so the CPU overlaps them.
            for (Band& b : bands_) {
                if (b.params.fGain == 0 || b.filter.coeffs.bypass || b.filter.mask != -1) {
                    if (b.params.fGain != 0) b.filter.run(frames, count, chans_);
                    continue;
                }
                const Biquad& q = b.filter.coeffs;
                double* z = b.filter.state.data();
                double l1 = z[0], l2 = z[1], r1 = z[2], r2 = z[3];
                for (size_t i = 0; i < count; i++) {
                    double xl = frames[2 * i], xr = frames[2 * i + 1];
                    double yl = q.b0 * xl + l1, yr = q.b0 * xr + r1;
                    l1 = q.b1 * xl - q.a1 * yl + l2;
                    r1 = q.b1 * xr - q.a1 * yr + r2;
                    l2 = q.b2 * xl - q.a2 * yl;
                    r2 = q.b2 * xr - q.a2 * yr;
                    frames[2 * i] = float(yl);
                    frames[2 * i + 1] = float(yr);
                }
                auto flush = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
                z[0] = flush(l1), z[1] = flush(l2), z[2] = flush(r1), z[3] = flush(r2);
            }
            return;
        }
        for (Band& b : bands_)
            if (b.params.fGain != 0) b.filter.run(frames, count, chans_);
    }

private:
    struct Band {
        BASS_BFX_PEAKEQ params{};
        Filter filter;
    };

    // Every band of a frame before the next frame: the bands' recursions are independent
    // chains that the processor runs side by side, where band after band over the whole block
    // waits on each sample's predecessor. The same arithmetic (each band still hands the next
    // a float), so the same output. False, touching nothing, where a band needs the general path.
    bool cascadeStereo(float* frames, size_t count) {
        constexpr size_t kMax = 32;
        double c[kMax][5], z[kMax][4];
        double* state[kMax];
        size_t n = 0;
        for (Band& b : bands_) {
            if (b.params.fGain == 0) continue;
            const Biquad& q = b.filter.coeffs;
            if (q.bypass || b.filter.mask != -1 || n == kMax) return false;
            c[n][0] = q.b0, c[n][1] = q.b1, c[n][2] = q.b2, c[n][3] = q.a1, c[n][4] = q.a2;
            state[n] = b.filter.state.data();
            std::copy_n(state[n], 4, z[n]);
            n++;
        }
        for (size_t i = 0; i < count; i++) {
            double xl = frames[2 * i], xr = frames[2 * i + 1];
            for (size_t k = 0; k < n; k++) {
                const double* q = c[k];
                double* s = z[k];
                double yl = q[0] * xl + s[0], yr = q[0] * xr + s[2];
                s[0] = q[1] * xl - q[3] * yl + s[1];
                s[2] = q[1] * xr - q[3] * yr + s[3];
                s[1] = q[2] * xl - q[4] * yl;
                s[3] = q[2] * xr - q[4] * yr;
                xl = double(float(yl));
                xr = double(float(yr));
            }
            frames[2 * i] = float(xl);
            frames[2 * i + 1] = float(xr);
        }
        auto flush = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
        for (size_t k = 0; k < n; k++)
            for (int j = 0; j < 4; j++) state[k][j] = flush(z[k][j]);
        return true;
    }
    uint32_t chans_;
    std::vector<Band> bands_;
};

class BiquadEffect final : public Effect {
public:
    explicit BiquadEffect(uint32_t chans) : chans_(chans) {
        filter_.state.assign(2 * chans, 0.0);
        params_.lChannel = -1;
    }

    bool setParameters(const void* p, const Channel& channel) override {
        auto& v = *static_cast<const BASS_BFX_BQF*>(p);
        if (v.lFilter < BASS_BFX_BQF_LOWPASS || v.lFilter > BASS_BFX_BQF_HIGHSHELF ||
            !filterParametersSound(v.fCenter, v.fGain, v.fBandwidth, v.fQ, v.fS))
            return false;
        const Shape shape = Shape(v.lFilter);
        const bool band = shape == Shape::Peaking || shape == Shape::LowShelf || shape == Shape::HighShelf;
        Biquad coeffs =
            (band ? designBiquadBand : design)(shape, channel.freq, v.fCenter, v.fGain, v.fBandwidth, v.fQ, v.fS);
        if (!coefficientsFinite(coeffs)) return false;
        params_ = v;
        filter_.mask = v.lChannel;
        filter_.coeffs = coeffs;
        configured_ = true;
        return true;
    }

    bool getParameters(void* p) const override {
        *static_cast<BASS_BFX_BQF*>(p) = params_;
        return true;
    }

    void process(Channel&, float* frames, size_t count) override {
        if (configured_) filter_.run(frames, count, chans_);
    }

private:
    uint32_t chans_;
    BASS_BFX_BQF params_{};
    Filter filter_;
    bool configured_ = false;
};

std::shared_ptr<Effect> findEffect(HFX handle, std::shared_ptr<Channel>* owner) {
    auto fx = HandleTable::shared().get<Effect>(handle);
    if (!fx) return nullptr;
    *owner = fx->owner.lock();
    if (!*owner || (*owner)->freed()) return nullptr;
    return fx;
}

// Puts a DSP procedure or an effect into the channel's chain, unless the channel was freed
// meanwhile; answers its handle.
DWORD addToChain(Channel& channel, std::shared_ptr<ChainItem> item, int priority) {
    item->priority = priority;
    std::lock_guard lock(channel.mutex());
    if (channel.freed()) return fail(BASS_ERROR_HANDLE);
    DWORD h = channel.addChainItem(std::move(item));
    return h ? succeed(h) : fail(BASS_ERROR_MEM);
}

// Takes a member of the kind `Item` out of the channel's chain: a DSP handle given where an
// effect is meant, or the other way round, is refused as any other wrong handle.
template <typename Item>
BOOL removeFromChain(DWORD handle, DWORD item) {
    auto channel = findChannel(handle);
    if (!channel) return FALSE;
    if (!HandleTable::shared().get<Item>(item)) return fail(BASS_ERROR_HANDLE);
    std::lock_guard lock(channel->mutex());
    return channel->removeChainItem(item) ? succeed(TRUE) : fail(BASS_ERROR_HANDLE);
}

// Runs `call` on a live effect's parameters under its channel's lock.
template <typename Params, typename Call>
BOOL withParameters(HFX handle, Params* params, Call&& call) {
    std::shared_ptr<Channel> channel;
    auto fx = findEffect(handle, &channel);
    if (!fx) return fail(BASS_ERROR_HANDLE);
    if (!params) return fail(BASS_ERROR_ILLPARAM);
    std::lock_guard lock(channel->mutex());
    if (fx->removed) return fail(BASS_ERROR_HANDLE);
    return call(*fx, *channel) ? succeed(TRUE) : fail(BASS_ERROR_ILLPARAM);
}

}  // namespace

}  // namespace kw::audio

using namespace kw::audio;

extern "C" DWORD KWAudio_ChannelGetChain(DWORD handle, KWAUDIO_CHAINITEM* items, DWORD max) {
    return guarded(DWORD(-1), [&]() -> DWORD {
        auto channel = findChannel(handle);
        if (!channel) return DWORD(-1);
        if (max && !items) return fail(BASS_ERROR_ILLPARAM, DWORD(-1));
        std::lock_guard lock(channel->mutex());
        if (channel->freed()) return fail(BASS_ERROR_HANDLE, DWORD(-1));
        const auto members = channel->chainItems();
        for (size_t i = 0; i < members.size() && i < max; i++) {
            const auto* effect = dynamic_cast<const Effect*>(members[i].get());
            items[i] = {members[i]->handle(), members[i]->priority, effect ? effect->type : 0};
        }
        return succeed(DWORD(members.size()));
    });
}

extern "C" HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC* proc, void* user, int priority) {
    return guarded(HDSP(0), [&]() -> HDSP {
        auto channel = findChannel(handle);
        if (!channel) return 0;
        if (!proc) return fail(BASS_ERROR_ILLPARAM);
        auto item = std::make_shared<DspItem>();
        item->proc = proc;
        item->user = user;
        return addToChain(*channel, std::move(item), priority);
    });
}

extern "C" BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp) {
    return guarded(FALSE, [&] { return removeFromChain<DspItem>(handle, dsp); });
}

extern "C" HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
    return guarded(HFX(0), [&]() -> HFX {
        auto channel = findChannel(handle);
        if (!channel) return 0;
        std::shared_ptr<Effect> fx;
        switch (type) {
        case BASS_FX_BFX_VOLUME: fx = std::make_shared<VolumeEffect>(channel->chans); break;
        case BASS_FX_BFX_PEAKEQ: fx = std::make_shared<PeakEqEffect>(channel->chans); break;
        case BASS_FX_BFX_BQF: fx = std::make_shared<BiquadEffect>(channel->chans); break;
        default: return fail(BASS_ERROR_ILLTYPE);
        }
        fx->type = type;
        return addToChain(*channel, std::move(fx), priority);
    });
}

extern "C" BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx) {
    return guarded(FALSE, [&] { return removeFromChain<Effect>(handle, fx); });
}

extern "C" BOOL BASS_FXSetParameters(HFX handle, const void* params) {
    return guarded(FALSE, [&] {
        return withParameters(handle, params, [&](Effect& fx, Channel& c) { return fx.setParameters(params, c); });
    });
}

extern "C" BOOL BASS_FXGetParameters(HFX handle, void* params) {
    return guarded(FALSE, [&] {
        return withParameters(handle, params, [&](Effect& fx, Channel&) { return fx.getParameters(params); });
    });
}

extern "C" DWORD BASS_FX_GetVersion(void) { return succeed(DWORD(0x02040C00)); }
