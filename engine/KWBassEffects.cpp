// KWBass: the effect chain on the output (graphic equaliser, headphone crossfeed, the host's
// processing graph) and the waveform overview.
//
// Units are bound to one stream. The engine keeps their settings and builds them again on
// every new output mixer (KWBassRouting.cpp calls updateEQ, updateAU and updateBS2B when it
// makes one); until then the units of a replaced mixer stay on its stream, and leave it when
// they are replaced or die with it.
#include "engine/KWBass.h"

#include "effects/KWAudioUnitDSP.h"
#include "effects/KWDSPBs2b.h"
#include "effects/KWGraphicEqualizer.h"
#include "engine/KWBassHistogramBuilder.h"
#include "platform/audio/audiolib.h"

namespace {

// The library's update period while a processing graph runs, and otherwise (ms).
constexpr uint32_t kGraphUpdatePeriod = 50;
constexpr uint32_t kUpdatePeriod = 100;

}  // namespace

// ---- graphic equaliser -----------------------------------------------------------------------

void KWBass::enableEQWithPreamp(float preamp, std::optional<std::vector<double>> gains) {
    eqGains_ = std::move(gains);
    eqPreamp_ = preamp;
    enabledEQ_ = true;
    if (!eqGains_) return;
    // Copied: making a mixer here runs updateEQ, which comes back through this call.
    const std::vector<double> values = *eqGains_;
    auto mixer = outputMixer();
    const uint32_t stream = mixer ? mixer->mainHandle() : 0;
    if (graphicEqualizer_ && stream != 0 && graphicEqualizer_->bassChannel() == stream) {
        graphicEqualizer_->setPreamp(preamp, values);
        return;
    }
    // Replacing the unit releases the old one, which takes its effects off its own stream.
    graphicEqualizer_ = KWGraphicEqualizer::initWithChannel(stream, preamp, values);
}

void KWBass::disableEQ() {
    graphicEqualizer_.reset();
    eqPreamp_ = 0;
    eqGains_.reset();
    enabledEQ_ = false;
}

void KWBass::updateEQ() {
    if (enabledEQ_)
        enableEQWithPreamp(eqPreamp_, eqGains_);
    else
        disableEQ();
}

// ---- crossfeed -------------------------------------------------------------------------------

void KWBass::setBS2BPreset(uint64_t preset) {
    setValue("BS2BPreset", BS2BPreset_, preset);
    updateBS2B();
}

void KWBass::updateBS2B() {
    if (BS2BPreset_ == 0 || audioChannelsMode_ != 2) {
        bs2bDsp_.reset();
        return;
    }
    auto mixer = outputMixer();
    // A new unit every time; the old one takes its procedure off as it goes.
    bs2bDsp_ = KWDSPBs2b::initWithChannel(mixer ? mixer->mainHandle() : 0);
    if (!bs2bDsp_) return;
    bs2bDsp_->setBS2BPreset(BS2BPreset_);
    bs2bDsp_->setBS2BLastPriority(BS2BLastPriority_);
}

// ---- processing graph ------------------------------------------------------------------------

void KWBass::enableAUWithGraph(AUGraph graph) {
    // Kept in the engine, as the equaliser's settings are: a graph given before any mixer exists
    // runs on the first one, and every later mixer gets it again.
    auGraph_ = graph;
    // Never makes a mixer: with none, the unit comes with the next one. A unit left on the
    // stream of a mixer that was replaced gives way to one on the current stream.
    if (!auDSP_ || auDSP_->bassChannel() != outputMixerHandle())
        auDSP_ = KWAudioUnitDSP::initWithChannel(outputMixerHandle());
    // The unit takes its procedure off before it runs another graph: one graph on the stream.
    if (auDSP_) auDSP_->enableWithGraph(graph);
    setConfigForOption(BASS_CONFIG_UPDATEPERIOD, kGraphUpdatePeriod);
}

void KWBass::disableAU() {
    auDSP_.reset();
    auGraph_ = nullptr;
    setConfigForOption(BASS_CONFIG_UPDATEPERIOD, kUpdatePeriod);
}

void KWBass::updateAU() {
    if (!auGraph_) {
        disableAU();
        return;
    }
    const AUGraph graph = auGraph_;
    auDSP_.reset();
    enableAUWithGraph(graph);
}

// ---- waveform overview -----------------------------------------------------------------------

bool KWBass::startHistogramWithBarCount(int64_t count, HistogramUpdateBlock update) {
    // Only a file of this machine has a path to read: a network stream's URL path names no
    // local file, and must not open one that happens to have that name.
    const kw::URLRef url = currentSource_ ? currentSource_->url() : nullptr;
    const std::string path = url && url->isFileURL() ? url->path() : std::string();
    if (histogramBuilder_) histogramBuilder_->stop();
    histogramBuilder_ = KWBassHistogramBuilder::init();
    return histogramBuilder_->startCreatingHistoForPath(path, count, std::move(update), nullptr);
}
