#include "effects/KWDSPBs2b.h"

#include "platform/foundation/log.h"

#include <bs2b.h>

namespace kw::effects {

// An open libbs2b state. Owned by its unit alone; the DSP procedure reaches it through a weak
// reference while it runs, under the channel lock that the unit takes before closing it.
class Bs2bFilter final : public kw::Object {
public:
    explicit Bs2bFilter(t_bs2bdp state) : state_(state) {}
    ~Bs2bFilter() override { bs2b_close(state_); }
    Bs2bFilter(const Bs2bFilter&) = delete;
    Bs2bFilter& operator=(const Bs2bFilter&) = delete;
    t_bs2bdp state() const { return state_; }

private:
    const t_bs2bdp state_;
};

}  // namespace kw::effects

namespace {

constexpr int32_t kFirstPriority = 0;
constexpr int32_t kLastPriority = -10;

using kw::bass::ChannelLock;

}  // namespace

std::shared_ptr<KWDSPBs2b> KWDSPBs2b::initWithChannel(uint32_t channel, DSPPROC* procedure) {
    if (channel == 0) return nullptr;
    return std::shared_ptr<KWDSPBs2b>(new KWDSPBs2b(channel, procedure));
}

std::optional<uint32_t> KWDSPBs2b::presetLevel(uint64_t preset) {
    switch (preset) {
    case 1: return BS2B_DEFAULT_CLEVEL;
    case 2: return BS2B_CMOY_CLEVEL;
    case 3: return BS2B_JMEIER_CLEVEL;
    default: return std::nullopt;
    }
}

KWDSPBs2b::~KWDSPBs2b() { disableBS2B(); }

void KWDSPBs2b::setBS2BPreset(uint64_t preset) {
    if (preset == 0) {
        disableBS2B();
        preset_ = 0;
        return;
    }
    const std::optional<uint32_t> level = presetLevel(preset);
    if (!level) {
        kw::logFormat("setBS2BPreset: no crossfeed preset %llu (0 to 3)", static_cast<unsigned long long>(preset));
        return;
    }
    setBS2BLevel(*level);
    if (!filter_) enableBS2B();
    preset_ = preset;
}

void KWDSPBs2b::setBS2BLevel(uint32_t level) {
    level_ = level;
    if (!filter_) return;
    // The procedure reads the filter at every block: the new level goes in between blocks.
    ChannelLock lock(bassChannel());
    bs2b_set_level(filter_->state(), level_);
}

void KWDSPBs2b::setBS2BLastPriority(bool last) {
    lastPriority_ = last;
    priority_ = last ? kLastPriority : kFirstPriority;
    if (bassChannel() == 0 || !dsp_) return;
    ChannelLock lock(bassChannel());
    dsp_.set(bassChannel(), procedure_, filter_, priority_);
}

void KWDSPBs2b::enableBS2B() {
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(bassChannel(), &info);
    if (bassChannel() == 0 || filter_ || info.chans != 2) return;
    t_bs2bdp state = bs2b_open();
    if (!state) {
        kw::logLine("Some error ocured during BS2B setup");
        return;
    }
    bs2b_set_srate(state, info.freq);
    bs2b_set_level(state, level_);
    filter_ = std::make_shared<kw::effects::Bs2bFilter>(state);
    dsp_.set(bassChannel(), procedure_, filter_, priority_);
}

void KWDSPBs2b::disableBS2B() {
    if (bassChannel() == 0 || !filter_) return;
    {
        ChannelLock lock(bassChannel());
        dsp_.reset();
    }
    // No block runs through the filter any more: it can close.
    filter_.reset();
}

extern "C" void __KW_DSPBS2B_callback(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    auto filter = kw::bass::callbackTarget<kw::effects::Bs2bFilter>(user);
    if (!filter || !buffer) return;
    bs2b_cross_feed_f(filter->state(), static_cast<float*>(buffer), int(length / 8));
}
