#include "platform/audio/mix/channel.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "platform/audio/core/config.h"
#include "platform/audio/core/errors.h"
#include "platform/audio/decode/decoder.h"
#include "platform/audio/output/device.h"

namespace kw::audio {

namespace {

bool chainBefore(const std::shared_ptr<ChainItem>& a, const std::shared_ptr<ChainItem>& b) {
    if (a->priority != b->priority) return a->priority > b->priority;  // higher priority runs first
    return a->order < b->order;
}

}  // namespace

Channel::Channel() {
    volAttr_.value = 1.0f;
    srcAttr_.value = float(Config::shared().resampleQuality.load());
}

Channel::~Channel() = default;

void Channel::describe(const DecoderInfo& info, std::string name, int onDevice) {
    freq = info.rate;
    chans = info.channels;
    ctype = info.ctype;
    origres = info.origres;
    plugin = info.plugin;
    filename = std::move(name);
    device = onDevice;
}

size_t Channel::render(float* out, size_t frames) {
    size_t done = 0;
    int resumed = 0;
    ++busy_;
    while (done < frames && !freed()) {
        firePositionSyncs();
        if (freed()) break;
        size_t n = frames - done;
        // Data cut short by an end set before the source's own: nothing of it from there on.
        const bool cut = endAt_ >= 0 && position_ >= endAt_;
        if (endAt_ >= 0 && !cut) n = size_t(std::min<int64_t>(int64_t(n), endAt_ - position_));
        for (size_t i = 0; i < syncs_.size(); i++) {
            const Sync& s = *syncs_[i];
            if (!s.removed && s.kind() == BASS_SYNC_POS && s.frame > position_)
                n = size_t(std::min<int64_t>(int64_t(n), s.frame - position_));
        }
        size_t got = cut ? 0 : readSource(out + done * chans, n);
        position_ += int64_t(got);
        done += got;
        if (got < n) {
            if (!cut && sourceStalled()) break;
            firePositionSyncs();
            if (!ended_) {
                ended_ = true;
                fireSyncs(BASS_SYNC_END, 0);
                // A mix-time END sync that gave the channel more data (a seek back, a mixer's
                // next source): its data follows at once, in this same render.
                if (!ended_ && !freed() && ++resumed < 16) continue;
            }
            break;
        }
    }
    if (done && !freed()) {
        runChain(out, done);
        // A playing channel's slides follow what is played, not what is decoded ahead.
        if (!playback.collecting) advanceSlides(done);
    }
    if (--busy_ == 0 && dirty_) sweep();
    return done;
}

bool Channel::setPosition(int64_t frame) {
    if (!seekSource(frame)) return false;
    auto& pb = playback;
    if (pb.collecting) {
        // A jump inside the render (from a mix-time sync): the new data follows in the buffer.
        pb.renderIndex += position_ - pb.renderPosition;
        pb.renderPosition = frame;
        pb.addPositionMark(pb.renderIndex, frame);
    }
    position_ = frame;
    syncCheckedTo_ = frame - 1;
    ended_ = false;
    if (!pb.collecting) {
        flushPlayback();
        if (pb.pausedPosition >= 0) pb.pausedPosition = frame;
    }
    return true;
}

void Channel::flushPlayback() {
    auto& pb = playback;
    if (!pb.ring.allocated()) return;
    int64_t w = pb.ring.written();
    pb.skipTo.store(w, std::memory_order_relaxed);
    pb.ended = false;
    pb.dry = false;
    // A channel whose end the device already met stays ended: it is stopped once that is heard.
    pb.addPositionMark(w, position_);
    {
        std::lock_guard lock(pb.pendingMutex);
        for (size_t i = 0; i < pb.pendingCount; i++) {
            auto& e = pb.pending[(pb.pendingHead + i) % Playback::kPending];
            if (e.sync) e.sync->pendingCall = false;  // never heard: it may fire again
            e = {};
        }
        pb.pendingHead = pb.pendingCount = 0;
    }
    pb.generation.fetch_add(1, std::memory_order_release);
    // A playing channel whose end is not heard yet plays on from here.
    playOnAfterEnd(*this);
}

void Channel::Playback::addPositionMark(int64_t index, int64_t position) {
    size_t last = (positionNext + kPositionMarks - 1) % kPositionMarks;
    if (positionMarks[last].index == index) {
        positionMarks[last].position = position;
        return;
    }
    positionMarks[positionNext] = {index, position};
    positionNext = (positionNext + 1) % kPositionMarks;
}

int64_t Channel::Playback::positionAt(int64_t index) const {
    const PositionMark* best = nullptr;
    for (const auto& m : positionMarks)
        if (m.index >= 0 && m.index <= index && (!best || m.index > best->index)) best = &m;
    return best ? best->position + (index - best->index) : 0;
}

void Channel::Playback::addPending(const std::shared_ptr<Sync>& sync, DWORD data, int64_t index, DWORD channel) {
    std::lock_guard lock(pendingMutex);
    if (pendingCount == kPending) {  // full: the oldest call is dropped
        pending[pendingHead] = {};
        pendingHead = (pendingHead + 1) % kPending;
        pendingCount--;
    }
    pending[(pendingHead + pendingCount) % kPending] = {sync, channel, data, index,
                                                        generation.load(std::memory_order_relaxed)};
    pendingCount++;
}

Channel::Attribute* Channel::attribute(DWORD attrib) {
    switch (attrib) {
    case BASS_ATTRIB_FREQ: return &freqAttr_;
    case BASS_ATTRIB_VOL: return &volAttr_;
    case BASS_ATTRIB_PAN: return &panAttr_;
    case BASS_ATTRIB_SRC: return &srcAttr_;
    default: return nullptr;
    }
}

const Channel::Attribute* Channel::attribute(DWORD attrib) const {
    return const_cast<Channel*>(this)->attribute(attrib);
}

bool Channel::setAttribute(DWORD attrib, float value) {
    Attribute* a = attribute(attrib);
    if (!a || !std::isfinite(value)) return false;
    switch (attrib) {
    case BASS_ATTRIB_FREQ:
        if (value != 0 && (value < 100 || value > float(freq) * 100)) return false;
        break;
    case BASS_ATTRIB_VOL: value = std::max(0.0f, value); break;
    case BASS_ATTRIB_PAN: value = std::clamp(value, -1.0f, 1.0f); break;
    case BASS_ATTRIB_SRC: value = std::clamp(std::floor(value), 0.0f, 4.0f); break;
    }
    a->value = value;
    a->slide.active = false;
    return true;
}

bool Channel::getAttribute(DWORD attrib, float* value) const {
    const Attribute* a = attribute(attrib);
    if (!a) return false;
    *value = (attrib == BASS_ATTRIB_FREQ && a->value == 0) ? float(freq) : a->value;
    return true;
}

bool Channel::slideAttribute(DWORD attrib, float value, DWORD ms) {
    Attribute* a = attribute(attrib);
    if (!a || attrib == BASS_ATTRIB_SRC || !std::isfinite(value)) return false;
    if (attrib == BASS_ATTRIB_FREQ && a->value == 0) a->value = float(freq);
    float from = a->value;
    if (!setAttribute(attrib, value)) return false;
    float to = a->value;
    int64_t total = int64_t(ms) * freq / 1000;
    if (total <= 0) {
        fireSyncs(BASS_SYNC_SLIDE, attrib);
        return true;
    }
    a->value = from;
    a->slide = Slide{true, from, to, total, 0};
    return true;
}

bool Channel::isSliding(DWORD attrib) const {
    if (attrib == 0) return freqAttr_.slide.active || volAttr_.slide.active || panAttr_.slide.active;
    const Attribute* a = attribute(attrib);
    return a && a->slide.active;
}

float Channel::gainOf(float v) {
    if (!Config::shared().volumeCurveLog.load(std::memory_order_relaxed) || v >= 1.0f) return v;
    // Logarithmic curve: the attribute spans 100 dB, 0 being silence.
    return v <= 0 ? 0.0f : std::pow(10.0f, (v - 1.0f) * 5.0f);
}

void Channel::advanceSlides(size_t frames) {
    static constexpr DWORD kinds[] = {BASS_ATTRIB_FREQ, BASS_ATTRIB_VOL, BASS_ATTRIB_PAN};
    for (DWORD kind : kinds) {
        Attribute& a = *attribute(kind);
        if (!a.slide.active) continue;
        a.value = a.after(int64_t(frames));
        a.slide.done += int64_t(frames);
        if (a.slide.done >= a.slide.total) {
            a.slide.active = false;
            fireSyncs(BASS_SYNC_SLIDE, kind);
        }
    }
}

void Channel::catchUpPlayedSlides() {
    auto& pb = playback;
    const int64_t played = pb.played.load(std::memory_order_acquire);
    if (played <= pb.slidesPlayed) return;
    const int64_t frames = played - pb.slidesPlayed;
    pb.slidesPlayed = played;
    pb.slideIndex = pb.ring.consumed();  // where a slide's end is heard
    advanceSlides(size_t(frames));
    pb.slideIndex = -1;
}

float Channel::Attribute::after(int64_t frames) const {
    if (!slide.active) return value;
    const int64_t done = slide.done + frames;
    if (done >= slide.total) return slide.to;
    return slide.from + (slide.to - slide.from) * float(double(done) / double(slide.total));
}

HSYNC Channel::setSync(DWORD type, QWORD param, SYNCPROC* proc, void* user, bool mixerSide) {
    DWORD kind = type & 0x00FFFFFF;
    if (kind != BASS_SYNC_POS && kind != BASS_SYNC_END && kind != BASS_SYNC_META && kind != BASS_SYNC_SLIDE &&
        kind != BASS_SYNC_STALL)
        return fail<HSYNC>(BASS_ERROR_ILLTYPE);
    if (!proc) return fail<HSYNC>(BASS_ERROR_ILLPARAM);
    int64_t frame = kind == BASS_SYNC_POS ? int64_t(param / bytesPerFrame()) : 0;
    std::lock_guard lock(mutex());
    if (freed()) return fail<HSYNC>(BASS_ERROR_HANDLE);
    HSYNC h = addSync(type, frame, proc, user, mixerSide);
    return h ? succeed(h) : fail<HSYNC>(BASS_ERROR_MEM);
}

HSYNC Channel::addSync(DWORD type, int64_t frame, SYNCPROC* proc, void* user, bool mixerSide) {
    auto sync = std::make_shared<Sync>();
    sync->mixerSide = mixerSide;
    sync->type = type;
    sync->frame = frame;
    sync->proc = proc;
    sync->user = user;
    sync->owner = weak_from_this();
    HSYNC h = HandleTable::shared().add(sync);
    if (!h) return 0;
    syncs_.push_back(std::move(sync));
    return h;
}

bool Channel::removeSync(HSYNC handle) {
    for (auto& s : syncs_) {
        if (s->handle() != handle || s->removed) continue;
        s->removed = true;
        HandleTable::shared().remove(handle);
        dirty_ = true;
        if (busy_ == 0) sweep();
        return true;
    }
    return false;
}

void Channel::fire(Sync& sync, DWORD data) {
    auto& pb = playback;
    if (!sync.mixtime() && pb.deferral && (sync.mixerSide || !isDecode())) {
        // A source's syncs heard through its mixer (a decoding channel's own syncs fire as it is
        // decoded): they wait in the mixer's buffer, at the index where the mixer's output holds
        // this frame of the source.
        int64_t index = pb.deferralIndex + int64_t(double(position_ - pb.deferralPosition) / pb.deferralRatio);
        for (auto& s : syncs_)
            if (s.get() == &sync) pb.deferral->addPending(s, data, index, handle());
        if (sync.onetime()) sync.pendingCall = true;
        return;
    }
    if (!sync.mixtime() && (pb.collecting || pb.slideIndex >= 0)) {
        // Heard later: it waits with the buffer index where it is heard.
        int64_t index = pb.collecting ? pb.renderIndex + (position_ - pb.renderPosition) : pb.slideIndex;
        for (auto& s : syncs_)
            if (s.get() == &sync) pb.addPending(s, data, index, handle());
        if (sync.onetime()) sync.pendingCall = true;
        return;
    }
    if (!sync.onetime()) {
        sync.proc(sync.handle(), handle(), data, sync.user);
        return;
    }
    // A one-time sync stays findable until its call has returned: a removal made meanwhile
    // (which waits for this channel's lock) must find it gone only once the call is over. It
    // does not fire again during the call. (The caller holds the sync.)
    sync.pendingCall = true;
    sync.called = true;
    sync.proc(sync.handle(), handle(), data, sync.user);
    sync.pendingCall = false;
    if (!sync.removed) removeSync(sync.handle());
}

std::shared_ptr<Sync> Channel::cancelSync(HSYNC handle) {
    for (auto& s : syncs_) {
        if (s->handle() != handle || s->removed) continue;
        auto keep = s;
        keep->cancelled = true;
        removeSync(handle);
        return keep;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Sync>> Channel::cancelMixerSyncs() {
    std::vector<std::shared_ptr<Sync>> gone;
    for (auto& s : syncs_)
        if (s->mixerSide && !s->removed) gone.push_back(s);
    for (auto& s : gone) cancelSync(s->handle());
    return gone;
}

int64_t Channel::heardIndex(int64_t deviceHeard) const {
    const auto& pb = playback;
    int64_t consumed = pb.ring.consumed();
    bool haveBest = false, haveNext = false;
    int64_t bestFrame = 0, bestIndex = 0, nextFrame = 0, nextIndex = 0;
    double bestRatio = 1;
    for (const auto& m : pb.deviceMarks) {
        // A consistent copy of a mark that the mixing thread may be rewriting.
        uint32_t seq;
        int64_t frame, index;
        double ratio;
        do {
            seq = m.seq.load(std::memory_order_acquire);
            frame = m.deviceFrame.load(std::memory_order_acquire);
            index = m.index.load(std::memory_order_acquire);
            ratio = m.ratio.load(std::memory_order_acquire);
        } while ((seq & 1) || m.seq.load(std::memory_order_acquire) != seq);
        if (frame < 0) continue;
        if (frame <= deviceHeard && (!haveBest || frame > bestFrame)) {
            haveBest = true, bestFrame = frame, bestIndex = index, bestRatio = ratio;
        }
        if (frame > deviceHeard && (!haveNext || frame < nextFrame))
            haveNext = true, nextFrame = frame, nextIndex = index;
    }
    if (!haveBest) return haveNext ? nextIndex : consumed;
    int64_t index = bestIndex + int64_t(double(deviceHeard - bestFrame) * bestRatio);
    if (haveNext) index = std::min(index, nextIndex);
    return std::min(index, consumed);
}

int64_t Channel::heardPosition(int64_t deviceHeard) const {
    const auto& pb = playback;
    if (pb.pausedPosition >= 0) return pb.pausedPosition;
    if (!pb.ring.allocated() || pb.state.load() == BASS_ACTIVE_STOPPED) return position_;
    int64_t index = heardIndex(deviceHeard);
    // Before the data after a seek is heard, the position is already the new one.
    int64_t skip = pb.skipTo.load(std::memory_order_relaxed);
    if (index < skip) index = skip;
    return std::min(pb.positionAt(index), position_);
}

namespace {
std::mutex g_runMutex;
std::condition_variable g_runDone;
thread_local const Sync* t_running = nullptr;
}  // namespace

void runDeferredSync(const std::shared_ptr<Sync>& sync, DWORD channel, DWORD data) {
    std::shared_ptr<Channel> owner = sync->owner.lock();
    {
        std::lock_guard lock(g_runMutex);
        if (sync->cancelled || !owner || owner->freed()) return;
        sync->running = true;
        sync->called = true;
        owner->runningSyncs++;
    }
    const Sync* outer = t_running;
    t_running = sync.get();
    sync->proc(sync->handle(), channel, data, sync->user);
    t_running = outer;
    if (sync->onetime()) {
        // A one-time sync heard: gone once its call has returned. Until then it stays on its
        // channel, so that a removal made during the call finds it and waits for the call.
        std::lock_guard lock(owner->mutex());
        if (sync->pendingCall && !sync->removed && !owner->freed()) owner->removeSync(sync->handle());
        sync->pendingCall = false;
    }
    std::lock_guard lock(g_runMutex);
    sync->running = false;
    owner->runningSyncs--;
    g_runDone.notify_all();
}

void waitChannelSyncsIdle(const Channel& channel) {
    if (t_running) {
        auto owner = t_running->owner.lock();
        if (owner.get() == &channel) return;  // freed from inside one of its own syncs
    }
    std::unique_lock lock(g_runMutex);
    g_runDone.wait(lock, [&] { return channel.runningSyncs.load() == 0; });
}

bool waitSyncIdle(const std::shared_ptr<Sync>& sync) {
    if (!sync) return false;
    if (t_running == sync.get()) return !sync->onetime();  // from inside its own procedure
    std::unique_lock lock(g_runMutex);
    g_runDone.wait(lock, [&] { return !sync->running; });
    // A one-time sync whose call began was used up, not removed.
    return !(sync->onetime() && sync->called);
}

void Channel::fireSyncs(DWORD kind, DWORD data) {
    ++busy_;
    // Only the syncs set before the event: one that a sync sets for the next end (a gapless
    // advance arming the next track's END) waits for that end.
    const size_t armed = syncs_.size();
    for (size_t i = 0; i < armed && !freed(); i++) {
        // A mix-time END sync that gave the channel more data (a mixer's waiting source let in)
        // made this no end: the END syncs after it wait for the real one.
        if (kind == BASS_SYNC_END && !ended_) break;
        std::shared_ptr<Sync> s = syncs_[i];
        if (!s->removed && !s->pendingCall && s->kind() == kind) fire(*s, data);
    }
    if (--busy_ == 0 && dirty_) sweep();
}

void Channel::firePositionSyncs() {
    if (syncCheckedTo_ >= position_) return;
    int64_t from = syncCheckedTo_;
    syncCheckedTo_ = position_;
    const size_t armed = syncs_.size();
    for (size_t i = 0; i < armed && !freed(); i++) {
        std::shared_ptr<Sync> s = syncs_[i];
        if (!s->removed && !s->pendingCall && s->kind() == BASS_SYNC_POS && s->frame > from && s->frame <= position_)
            fire(*s, 0);
    }
}

HDSP Channel::addChainItem(std::shared_ptr<ChainItem> item) {
    item->order = nextOrder_++;
    item->owner = weak_from_this();
    DWORD h = HandleTable::shared().add(item);
    if (!h) return 0;
    if (busy_) {
        chainAdds_.push_back(std::move(item));
        dirty_ = true;
    } else {
        chain_.insert(std::upper_bound(chain_.begin(), chain_.end(), item, chainBefore), item);
    }
    return h;
}

bool Channel::removeChainItem(DWORD handle) {
    auto remove = [&](std::vector<std::shared_ptr<ChainItem>>& list) {
        for (auto& c : list) {
            if (c->handle() != handle || c->removed) continue;
            c->removed = true;
            HandleTable::shared().remove(handle);
            dirty_ = true;
            return true;
        }
        return false;
    };
    if (!remove(chain_) && !remove(chainAdds_)) return false;
    if (busy_ == 0) sweep();
    return true;
}

std::vector<std::shared_ptr<ChainItem>> Channel::chainItems() const {
    std::vector<std::shared_ptr<ChainItem>> items;
    for (const auto* list : {&chain_, &chainAdds_})
        for (const auto& c : *list)
            if (!c->removed) items.push_back(c);
    std::stable_sort(items.begin(), items.end(), chainBefore);
    return items;
}

void Channel::runChain(float* frames, size_t count) {
    for (size_t i = 0; i < chain_.size() && !freed(); i++) {
        ChainItem& item = *chain_[i];
        if (!item.removed) item.process(*this, frames, count);
    }
}

void Channel::sweep() {
    dirty_ = false;
    std::erase_if(syncs_, [](const auto& s) { return s->removed; });
    std::erase_if(chain_, [](const auto& c) { return c->removed; });
    for (auto& c : chainAdds_)
        if (!c->removed) chain_.insert(std::upper_bound(chain_.begin(), chain_.end(), c, chainBefore), c);
    chainAdds_.clear();
}

std::vector<std::shared_ptr<Sync>> Channel::release() {
    releaseKind();
    freed_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<Sync>> cancelled;
    for (auto& s : syncs_) {
        s->cancelled = true;
        cancelled.push_back(s);
        if (!s->removed) {
            s->removed = true;
            HandleTable::shared().remove(s->handle());
        }
    }
    for (auto* list : {&chain_, &chainAdds_})
        for (auto& c : *list)
            if (!c->removed) {
                c->removed = true;
                HandleTable::shared().remove(c->handle());
            }
    dirty_ = true;
    if (busy_ == 0) sweep();
    return cancelled;
}

std::shared_ptr<Channel> findChannel(DWORD handle) {
    auto channel = HandleTable::shared().get<Channel>(handle);
    if (!channel || channel->freed()) {
        setError(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return channel;
}

}  // namespace kw::audio
