#include "effects/KWGraphicEqualizer.h"

#include "platform/foundation/log.h"

#include <cmath>

extern "C" {
const uint64_t kw_geq_fCenter[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
const uint64_t kw_eq_fCenter[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
const int32_t kw_fx_geq_preamp_priority = -1;
const int32_t kw_fx_geq_gains_priority = -2;
const int32_t kw_fx_eq_preamp_priority = -1;
const int32_t kw_fx_eq_gains_priority = -2;
}

namespace {

constexpr uint64_t kBands = 10;
// Gains closer to 0 dB than this are not worth a filter: they are applied as 0.
constexpr float kGainThreshold = 0.33f;
// The top band sits near the end of the audible range, where a band is heard as weaker: it
// applies a tenth more than asked, and is a little narrower than the others.
constexpr float kTopBandBoost = 1.1f;
constexpr float kBandwidth = 1.6f;
constexpr float kTopBandwidth = 1.4f;

}  // namespace

KWGraphicEqualizer::KWGraphicEqualizer(uint32_t channel) : KWEqualizerBase(channel) { setFiltersCount(kBands); }

std::shared_ptr<KWGraphicEqualizer> KWGraphicEqualizer::initWithChannel(uint32_t channel, float preamp,
                                                                        const std::vector<double>& gains) {
    if (channel == 0) return nullptr;
    std::shared_ptr<KWGraphicEqualizer> equalizer(new KWGraphicEqualizer(channel));
    equalizer->setPreamp(preamp, gains);
    return equalizer;
}

KWGraphicEqualizer::~KWGraphicEqualizer() { _disableEQ(); }

void KWGraphicEqualizer::setPreamp(float preamp, const std::vector<double>& gains) {
    const uint32_t channel = bassChannel();
    if (channel == 0) return;
    // Each effect on its own: after a call where only the volume effect could be added, the
    // next one adds the band effect alone, never a second volume effect.
    if (!preampFx_ && !preampFx_.set(channel, BASS_FX_BFX_VOLUME, kw_fx_geq_preamp_priority)) return;
    if (!bandsFx_ && !bandsFx_.set(channel, BASS_FX_BFX_PEAKEQ, kw_fx_geq_gains_priority)) return;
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
    float gain = std::fabs(dB) < kGainThreshold ? 0.0f : dB;
    if (band == filtersCount() - 1) gain *= kTopBandBoost;
    if (!exists) {
        params.lChannel = BASS_BFX_CHANALL;
        params.fCenter = float(kw_geq_fCenter[band]);
        params.fBandwidth = band == filtersCount() - 1 ? kTopBandwidth : kBandwidth;
        params.fQ = 0;  // the bandwidth applies
    }
    params.fGain = gain;
    BASS_FXSetParameters(bandsFx_.get(), &params);
}

float KWGraphicEqualizer::gainForBand(uint64_t band) const {
    if (band > uint64_t(INT32_MAX)) return 0;
    BASS_BFX_PEAKEQ params{};
    params.lBand = int(band);
    if (!BASS_FXGetParameters(bandsFx_.get(), &params)) return 0;
    return params.fGain;
}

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
