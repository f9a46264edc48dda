// The 10-band graphic equaliser: a preamp (the library's volume effect) and ten peaking bands
// (one peaking-equaliser effect that carries them all) on one channel; and the exported tables
// of band centres and of the equalisers' places in a channel's effect chain (higher priority
// runs first), which hosts read from the engine library. The output's equaliser and each
// source's own one are both made of it, each with its shape of bands.
#pragma once

#include "effects/KWEqualizerBase.h"
#include "platform/audio/holders.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
// Band centres of the output's graphic equaliser, in Hz: 32 to 16384 in octave steps.
extern const uint64_t kw_geq_fCenter[10];
// Band centres of a source's own equaliser, in Hz: the same ten values.
extern const uint64_t kw_eq_fCenter[10];
extern const int32_t kw_fx_geq_preamp_priority;  // -1
extern const int32_t kw_fx_geq_gains_priority;   // -2
extern const int32_t kw_fx_eq_preamp_priority;   // -1
extern const int32_t kw_fx_eq_gains_priority;    // -2
}

class KWGraphicEqualizer final : public KWEqualizerBase {
public:
    // How the ten bands are made and where the two effects sit in the chain.
    struct BandShape {
        const uint64_t* centres;  // ten, in Hz
        float bandwidth;          // in octaves
        float topBandwidth;       // the top band's
        float topBandBoost;       // the top band applies this many times the gain asked for
        float gainThreshold;      // gains closer to 0 dB than this are applied as 0
        int32_t preampPriority;
        int32_t gainsPriority;
    };
    // The output's: the top band sits near the end of the audible range, where a band is heard
    // as weaker, so it applies a tenth more than asked and is a little narrower; gains too small
    // to be heard get no filter.
    static const BandShape kOutputBands;
    // A source's own: every band one octave wide, each gain as given.
    static const BandShape kSourceBands;

    // An equaliser on `channel` with its two effects in place (when the library accepts them)
    // and `preamp` and `gains` (dB, one per band: ten) applied; none for channel 0. Gains past
    // the tenth are refused one by one, as setEQGain refuses them.
    static std::shared_ptr<KWGraphicEqualizer> initWithChannel(uint32_t channel, float preamp,
                                                               const std::vector<double>& gains,
                                                               const BandShape& shape = kOutputBands);
    // Release takes both effects off the channel.
    ~KWGraphicEqualizer() override;

    // Adds whichever of the two effects is missing, then applies the preamp and each gain in
    // order to bands 0, 1, 2 ... . Applies nothing while an effect is missing (a later call
    // tries again).
    void setPreamp(float preamp, const std::vector<double>& gains);

    void setEQPreamp(float dB);
    // The preamp as applied, in dB; 0 without a preamp effect.
    float preamp() const;

    // Sets band `band`'s gain as the shape says (the output's: below 0.33 dB in magnitude it is
    // 0; the top band applies 1.1 times the value). A band past the last is refused with a log
    // line.
    void setEQGain(float dB, uint64_t band);
    // The band's gain as applied (so the top band reads 1.1 times the value set); 0 for a band
    // that was never set.
    float gainForBand(uint64_t band) const;
    // gainForBand of every band.
    std::vector<double> gains() const;

    // Takes both effects off the channel, under its lock.
    void _disableEQ();

    // The effects' handles; 0 where absent.
    HFX fx_eq_preamp() const { return preampFx_.get(); }
    HFX fx_equalizer() const { return bandsFx_.get(); }

private:
    KWGraphicEqualizer(uint32_t channel, const BandShape& shape);

    const BandShape& shape_;
    kw::bass::Effect preampFx_;  // volume effect, global volume
    kw::bass::Effect bandsFx_;   // peaking equaliser, one band per filter
};
