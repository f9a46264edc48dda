// The parametric equaliser: any number of biquad filters (KWParametricFilter) on one channel,
// and a preamp (the library's volume effect, only while it is more than 0.3 dB from 0). The
// host places it on a channel of its own and draws its frequency response from the filters'
// coefficients. Its preamp and its filters all sit at priority 0 in the channel's chain.
//
// Driven from one thread (the host's main queue); the library applies the effects on its mixing
// thread.
#pragma once

#include "effects/KWEqualizerBase.h"
#include "effects/KWParametricFilter.h"
#include "platform/audio/holders.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <memory>
#include <vector>

class KWParametricEQ final : public KWEqualizerBase {
public:
    // `filterCount` default filters, all flat, then the preamp: a high-pass at the bottom, a low
    // shelf second, a high shelf at the top and peaking filters between, at 128 Hz times powers
    // of 4 (64 Hz for more than four filters). None for channel 0.
    static std::shared_ptr<KWParametricEQ> initWithChannel(uint32_t channel, float preamp, int64_t filterCount);
    // The filters of a settings dictionary: "filters" holds a std::vector<kw::Dictionary>, each
    // with "type", "freq", "gain", "q" and "bw" as numbers (a missing key takes its default).
    static std::shared_ptr<KWParametricEQ> initWithChannel(uint32_t channel, const kw::Dictionary& paramsDictionary);
    // Another equaliser's filters (not its preamp) on this channel.
    static std::shared_ptr<KWParametricEQ> initWithChannel(uint32_t channel,
                                                           const std::shared_ptr<KWParametricEQ>& previousInstance);
    // Release takes the preamp and every filter's effect off the channel.
    ~KWParametricEQ() override;

    // Appends a filter made with these values; answers its index.
    uint64_t addFilterType(uint64_t type, float freq, float gain, float Q, float bandWidth);
    // Changes filter `index`, or appends one when `index` is the next free position. An index
    // past that is refused with a log line.
    void setFilterAtIndex(uint64_t index, uint64_t type, float freq, float gain, float Q, float bandWidth);

    // The preamp in dB as last set; applied clamped to ±12 dB.
    void setPreamp(float preamp);
    float preamp() const { return preamp_; }
    HFX preampFX() const { return preampFX_.get(); }

    // The equaliser's gain at `hz`: the sum of its filters' responses (thousandths of a dB).
    float response(float hz) const;
    // A summary of the whole curve: the finite responses at 20 Hz and every 1.3 times that up
    // to 20 kHz, summed, over the first frequency of that series past 20 kHz.
    float resultingGain() const;

    const std::vector<std::shared_ptr<KWParametricFilter>>& filters() const { return filters_; }
    void setFilters(std::vector<std::shared_ptr<KWParametricFilter>> filters) { filters_ = std::move(filters); }

    // Takes the preamp off and drops the filters (each takes its own effect off).
    void _disableEQ();

private:
    explicit KWParametricEQ(uint32_t channel) : KWEqualizerBase(channel) {}

    std::vector<std::shared_ptr<KWParametricFilter>> filters_;
    float preamp_ = 0;
    kw::bass::Effect preampFX_;
};
