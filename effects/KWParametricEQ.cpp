/*
 * Builds a parametric equaliser as a list of separate filters on one channel, plus a volume effect
 * that exists only while the preamp is far enough from 0 dB. The three factories start from a
 * default layout, a settings dictionary or another equaliser, and all feed setFilterAtIndex, which
 * retunes a filter in place or appends one through addFilterType. A filter's position in the list
 * is its address, so factories fill it from 0 upwards. The response methods only compute from the
 * filters and leave the channel alone.
 */
#include "effects/KWParametricEQ.h"

#include "platform/foundation/log.h"

#include <algorithm>
#include <any>
#include <cmath>

namespace {

constexpr float kPreampThreshold = 0.3f;  // a preamp this close to 0 dB needs no effect
constexpr float kPreampLimit = 12.0f;     // dB either way
constexpr int32_t kPreampPriority = 0;

// A number of the settings dictionary, of whatever arithmetic type it was stored as.
double numberValue(const kw::Dictionary& dictionary, const char* key, double fallback) {
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return fallback;
    // any_cast matches the exact stored type and converts nothing, so each arithmetic type needs
    // its own attempt: an int 2 fails as double and float, then comes back as 2.0. A type not
    // tried here, such as a string, gives the fallback.
    const std::any& value = it->second;
    if (auto* v = std::any_cast<double>(&value)) return *v;
    if (auto* v = std::any_cast<float>(&value)) return *v;
    if (auto* v = std::any_cast<int>(&value)) return *v;
    if (auto* v = std::any_cast<long>(&value)) return double(*v);
    if (auto* v = std::any_cast<long long>(&value)) return double(*v);
    if (auto* v = std::any_cast<unsigned>(&value)) return *v;
    if (auto* v = std::any_cast<unsigned long>(&value)) return double(*v);
    if (auto* v = std::any_cast<unsigned long long>(&value)) return double(*v);
    if (auto* v = std::any_cast<bool>(&value)) return *v ? 1 : 0;
    return fallback;
}

// A type read as an integer: a fraction is cut off; a negative or non-finite number is no type.
uint64_t typeValue(double value) { return value >= 0 && value < 1e18 ? uint64_t(value) : UINT64_MAX; }

}  // namespace

std::shared_ptr<KWParametricEQ> KWParametricEQ::initWithChannel(uint32_t channel, float preamp, int64_t filterCount) {
    if (channel == 0) return nullptr;
    std::shared_ptr<KWParametricEQ> equalizer(new KWParametricEQ(channel));
    // Centres lie two octaves apart. Four filters get 128, 512, 2048 and 8192 Hz; five start
    // lower, at 64, 256, 1024, 4096 and 16384 Hz. A count of 0 or less makes no filters, and only
    // the preamp is applied.
    const float base = filterCount <= 4 ? 128.0f : 64.0f;
    for (int64_t i = 0; i < filterCount; i++) {
        const float freq = base * std::pow(4.0f, float(i));
        // 64 * 4^61 is 2^128, just past the largest float, so a long list ends with 61 filters.
        if (!std::isfinite(freq)) {
            // Past about 60 filters the frequencies leave the numbers: no more filters.
            kw::logFormat("initWithChannel: %lld filters asked, %lld made", static_cast<long long>(filterCount),
                          static_cast<long long>(i));
            break;
        }
        // The first matching test wins. Five filters become high-pass, low shelf, peaking, peaking
        // and high shelf.
        uint64_t type;
        if (i == 1)
            type = BASS_BFX_BQF_LOWSHELF;
        else if (i == filterCount - 1)
            type = BASS_BFX_BQF_HIGHSHELF;
        else if (i == 0)
            type = BASS_BFX_BQF_HIGHPASS;
        else
            type = BASS_BFX_BQF_PEAKINGEQ;
        const float Q = type == BASS_BFX_BQF_PEAKINGEQ ? 0.5f : 0.9f;
        equalizer->setFilterAtIndex(uint64_t(i), type, freq, 0, Q, 0);
    }
    equalizer->setPreamp(preamp);
    return equalizer;
}

std::shared_ptr<KWParametricEQ> KWParametricEQ::initWithChannel(uint32_t channel,
                                                                const kw::Dictionary& paramsDictionary) {
    if (channel == 0) return nullptr;
    std::shared_ptr<KWParametricEQ> equalizer(new KWParametricEQ(channel));
    const auto* entries = kw::dictionaryValue<std::vector<kw::Dictionary>>(paramsDictionary, "filters");
    // A missing list gives an equaliser without filters, not null; null is kept for channel 0.
    if (!entries) return equalizer;
    for (size_t i = 0; i < entries->size(); i++) {
        const kw::Dictionary& entry = (*entries)[i];
        // Held as a double because numberValue reads every setting as one; typeValue turns it back
        // into an integer. A single entry counts as the first and defaults to a low shelf.
        const double defaultType = i == 0                     ? BASS_BFX_BQF_LOWSHELF
                                   : i == entries->size() - 1 ? BASS_BFX_BQF_HIGHSHELF
                                                              : BASS_BFX_BQF_PEAKINGEQ;
        equalizer->setFilterAtIndex(i, typeValue(numberValue(entry, "type", defaultType)),
                                    float(numberValue(entry, "freq", 1000)), float(numberValue(entry, "gain", 0)),
                                    float(numberValue(entry, "q", 0)), float(numberValue(entry, "bw", 0)));
    }
    return equalizer;
}

std::shared_ptr<KWParametricEQ> KWParametricEQ::initWithChannel(
    uint32_t channel, const std::shared_ptr<KWParametricEQ>& previousInstance) {
    if (channel == 0) return nullptr;
    std::shared_ptr<KWParametricEQ> equalizer(new KWParametricEQ(channel));
    if (!previousInstance) return equalizer;
    const auto& filters = previousInstance->filters();
    for (size_t i = 0; i < filters.size(); i++) {
        if (!filters[i]) continue;
        // Only the settings are copied. setFilterAtIndex makes new filters on the new channel, so
        // later changes to one equaliser do not reach the other.
        const KWParametricFilter& f = *filters[i];
        equalizer->setFilterAtIndex(i, f.type(), f.frequency(), f.gain(), f.Q(), f.bandWidth());
    }
    return equalizer;
}

KWParametricEQ::~KWParametricEQ() { _disableEQ(); }

uint64_t KWParametricEQ::addFilterType(uint64_t type, float freq, float gain, float Q, float bandWidth) {
    auto filter = KWParametricFilter::initWithChannel(bassChannel());
    filter->setType(type, freq, gain, Q, bandWidth);
    // The size before the push is the position the filter is about to take: with three filters
    // present, the new one gets index 3.
    filter->setIndex(filters_.size());
    filters_.push_back(filter);
    return filter->index();
}

// With three filters, indexes 0 to 2 retune in place, 3 appends and 4 is refused with a log line.
// An empty slot inside the list is refused too, since it is neither a filter nor the end.
void KWParametricEQ::setFilterAtIndex(uint64_t index, uint64_t type, float freq, float gain, float Q, float bandWidth) {
    std::shared_ptr<KWParametricFilter> filter;
    if (index < filters_.size() && filters_[index]) {
        // The filter at that position, whatever index it carries (a list the host replaced).
        filter = filters_[index];
        filter->setType(type, freq, gain, Q, bandWidth);
    } else if (index == filters_.size()) {
        addFilterType(type, freq, gain, Q, bandWidth);
        filter = filters_.back();
    } else {
        kw::logFormat("setFilterAtIndex: no filter at index %llu (%zu filters)", static_cast<unsigned long long>(index),
                      filters_.size());
        return;
    }
    // The log line has a cost: resultingGain evaluates every filter at 27 frequencies each time
    // one filter is set.
    kw::logFormat("SET Filter: freq: %2.2f  - gain: %2.2f -  resGain: %2.2f", double(filter->frequency()),
                  double(filter->gain()), double(resultingGain()));
}

// Keeps the value as given, even where the effect gets something else: 20 dB is stored as 20 but
// applied as 12, a factor of about 3.98, and 0.2 dB is stored with no effect on the channel.
void KWParametricEQ::setPreamp(float preamp) {
    preamp_ = preamp;
    if (!preampFX_ && std::fabs(preamp) > kPreampThreshold)
        preampFX_.set(bassChannel(), BASS_FX_BFX_VOLUME, kPreampPriority);
    if (preampFX_ && std::fabs(preamp) <= kPreampThreshold) {
        if (!preampFX_.remove()) kw::logFormat("Could not remove volume fx in peq: %d", BASS_ErrorGetCode());
    }
    // Reached without an effect when none was needed, when it was just removed, or when it could
    // not be added.
    if (!preampFX_) return;
    BASS_BFX_VOLUME volume{BASS_BFX_CHANALL, dBToLinear(std::clamp(preamp, -kPreampLimit, kPreampLimit))};
    if (!BASS_FXSetParameters(preampFX_.get(), &volume))
        kw::logFormat("Could not set volume fx param in peq: %d", BASS_ErrorGetCode());
}

// Responses add up: 3 and -1 at the same frequency give 2. Empty slots are skipped, and an empty
// list gives 0.
float KWParametricEQ::response(float hz) const {
    float sum = 0;
    for (const auto& filter : filters_)
        if (filter) sum += filter->response(hz);
    return sum;
}

float KWParametricEQ::resultingGain() const {
    float sum = 0;
    float hz = 20;
    // Equal ratios spread the points evenly over the octaves: 20, 26, 33.8 Hz and so on, 27 points
    // up to 20 kHz.
    for (; hz <= 20000; hz *= 1.3f) {
        const float gain = response(hz);
        // One NaN or infinity would spoil the whole sum, so such points are left out.
        if (std::isfinite(gain)) sum += gain;
    }
    return sum / hz;
}

void KWParametricEQ::_disableEQ() {
    preampFX_.reset();
    // Drops this object's references only: a filter that someone else still holds lives on.
    filters_.clear();
}
