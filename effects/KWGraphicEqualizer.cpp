/*
 * Drives two effects on one channel, a volume effect for the preamp and one peaking effect that
 * holds the bands, both laid out by a shape. The factory goes through setPreamp, which adds a
 * missing effect before it hands the values to setEQPreamp and setEQGain. The object stores no
 * gains: preamp and gains read them back from the effects, so the values are gone once _disableEQ
 * has run.
 */
#include "effects/KWGraphicEqualizer.h"

#include "platform/foundation/log.h"

#include <cmath>

extern "C" {
// A const at this level would be private to the file; the extern declarations in the header are
// what export these tables.
const uint64_t kw_geq_fCenter[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
const uint64_t kw_eq_fCenter[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
const int32_t kw_fx_geq_preamp_priority = -1;
const int32_t kw_fx_geq_gains_priority = -2;
const int32_t kw_fx_eq_preamp_priority = -1;
const int32_t kw_fx_eq_gains_priority = -2;
}

namespace {

// Must not exceed the length of the centre tables, which setEQGain indexes by band.
constexpr uint64_t kBands = 10;

}  // namespace

const KWGraphicEqualizer::BandShape KWGraphicEqualizer::kOutputBands = {
    kw_geq_fCenter, 1.6f, 1.4f, 1.1f, 0.33f, kw_fx_geq_preamp_priority, kw_fx_geq_gains_priority,
};
// With a threshold of 0 and a boost of 1 the gain arithmetic in setEQGain changes nothing.
const KWGraphicEqualizer::BandShape KWGraphicEqualizer::kSourceBands = {
    kw_eq_fCenter, 1.0f, 1.0f, 1.0f, 0.0f, kw_fx_eq_preamp_priority, kw_fx_eq_gains_priority,
};

// Only a reference to the shape is kept, so a shape passed in must outlive the equaliser.
KWGraphicEqualizer::KWGraphicEqualizer(uint32_t channel, const BandShape& shape)
    : KWEqualizerBase(channel), shape_(shape) {
    // The count must be set before the first setPreamp: at its default of 0, setEQGain would
    // refuse every band.
    setFiltersCount(kBands);
}

std::shared_ptr<KWGraphicEqualizer> KWGraphicEqualizer::initWithChannel(uint32_t channel, float preamp,
                                                                        const std::vector<double>& gains,
                                                                        const BandShape& shape) {
    if (channel == 0) return nullptr;
    std::shared_ptr<KWGraphicEqualizer> equalizer(new KWGraphicEqualizer(channel, shape));
    equalizer->setPreamp(preamp, gains);
    return equalizer;
}

KWGraphicEqualizer::~KWGraphicEqualizer() { _disableEQ(); }

void KWGraphicEqualizer::setPreamp(float preamp, const std::vector<double>& gains) {
    const uint32_t channel = bassChannel();
    if (channel == 0) return;
    // Each effect on its own: after a call where only the volume effect could be added, the
    // next one adds the band effect alone, never a second volume effect.
    if (!preampFx_ && !preampFx_.set(channel, BASS_FX_BFX_VOLUME, shape_.preampPriority)) return;
    if (!bandsFx_ && !bandsFx_.set(channel, BASS_FX_BFX_PEAKEQ, shape_.gainsPriority)) return;
    setEQPreamp(preamp);
    for (size_t band = 0; band < gains.size(); band++) setEQGain(float(gains[band]), band);
}

void KWGraphicEqualizer::setEQPreamp(float dB) {
    BASS_BFX_VOLUME volume{};
    BASS_FXGetParameters(preampFx_.get(), &volume);
    volume.lChannel = 0;  // the global volume
    volume.fVolume = dBToLinear(dB);
    BASS_FXSetParameters(preampFx_.get(), &volume);
}

float KWGraphicEqualizer::preamp() const {
    BASS_BFX_VOLUME volume{};
    volume.lChannel = 0;
    if (!BASS_FXGetParameters(preampFx_.get(), &volume)) return 0;
    return linearTodB(volume.fVolume);
}

void KWGraphicEqualizer::setEQGain(float dB, uint64_t band) {
    if (band >= filtersCount()) {
        kw::logLine("Wrong GEQ filter Number in setEQGain");
        return;
    }
    BASS_BFX_PEAKEQ params{};
    params.lBand = int(band);
    const bool exists = BASS_FXGetParameters(bandsFx_.get(), &params);
    // With the output's shape, 0.2 dB becomes 0, while 5 dB on band 9 becomes 5.5. The threshold
    // is tested on the gain asked for, before the boost.
    float gain = std::fabs(dB) < shape_.gainThreshold ? 0.0f : dB;
    if (band == filtersCount() - 1) gain *= shape_.topBandBoost;
    // The read fails for a band not yet set, so centre and width are filled in once; later calls
    // keep them and change only the gain.
    if (!exists) {
        params.lChannel = BASS_BFX_CHANALL;
        params.fCenter = float(shape_.centres[band]);
        params.fBandwidth = band == filtersCount() - 1 ? shape_.topBandwidth : shape_.bandwidth;
        params.fQ = 0;  // the bandwidth applies
    }
    params.fGain = gain;
    BASS_FXSetParameters(bandsFx_.get(), &params);
}

float KWGraphicEqualizer::gainForBand(uint64_t band) const {
    // The library's band number is a signed int, so a larger value would wrap in the cast.
    if (band > uint64_t(INT32_MAX)) return 0;
    BASS_BFX_PEAKEQ params{};
    params.lBand = int(band);
    if (!BASS_FXGetParameters(bandsFx_.get(), &params)) return 0;
    return params.fGain;
}

// These are applied gains. Handing them back to setPreamp boosts the output's top band again: 5 dB
// reads 5.5 and would become 6.05.
std::vector<double> KWGraphicEqualizer::gains() const {
    std::vector<double> values;
    for (uint64_t band = 0; band < filtersCount(); band++) values.push_back(gainForBand(band));
    return values;
}

void KWGraphicEqualizer::_disableEQ() {
    const uint32_t channel = bassChannel();
    if (channel == 0) return;
    // Fails harmlessly when the channel was freed first: its effects went with it.
    kw::bass::ChannelLock lock(channel);
    bandsFx_.reset();
    preampFx_.reset();
}
