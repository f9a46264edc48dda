/*
 * Pulls audio frames from a source and raises sync events at the frame they belong to. A render
 * reads the source in pieces cut at position syncs, runs the effect chain over the result, then
 * moves the attribute slides on. A sync runs at once on the thread that raised it, or is deferred
 * with the device frame where it is heard and carried out by runDeferredSync. Procedures may add,
 * remove, seek or free during a render, so busy_ holds back erasures and chain insertions until
 * sweep. The lists are not locked here; g_runMutex covers only the run state of deferred syncs.
 */
#include "platform/audio/channel.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "platform/audio/config.h"
#include "platform/audio/errors.h"

namespace kw::audio {

namespace {

// Equal priorities keep the order in which the items were added, so the chain's sequence is fully
// determined.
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

size_t Channel::render(float* out, size_t frames) {
    size_t done = 0;
    int resumed = 0;
    // While busy_ is above 0, removals only mark their entry and new chain items are parked, so
    // the indices used by the loops below and by nested calls stay valid.
    ++busy_;
    while (done < frames && !freed()) {
        firePositionSyncs();
        if (freed()) break;
        size_t n = frames - done;
        // Cuts the read at the nearest position sync. At position 1000 with 512 frames wanted and
        // a sync at 1300, 300 frames are read, the sync fires at the top of the loop, then the
        // other 212 follow. A sync exactly at the end of the request fires when the next render
        // starts.
        for (size_t i = 0; i < syncs_.size(); i++) {
            const Sync& s = *syncs_[i];
            if (!s.removed && s.kind() == BASS_SYNC_POS && s.frame > position_)
                n = size_t(std::min<int64_t>(int64_t(n), s.frame - position_));
        }
        size_t got = readSource(out + done * chans, n);
        position_ += int64_t(got);
        done += got;
        if (got < n) {
            // A short read from a stalled source is not an end: ended_ stays false and no END sync
            // fires.
            if (sourceStalled()) break;
            firePositionSyncs();
            // END fires once per end; setPosition clears ended_, which arms it again. The count of
            // 16 stops a procedure that keeps rewinding to a source without data from looping here
            // forever.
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
    // The chain sees the whole block with the attribute values from before it; slides advance
    // afterwards, so a slide that ends inside the block reports its end once the block is
    // processed.
    if (done && !freed()) {
        runChain(out, done);
        advanceSlides(done);
    }
    if (--busy_ == 0 && dirty_) sweep();
    return done;
}

bool Channel::setPosition(int64_t frame) {
    if (!seekSource(frame)) return false;
    position_ = frame;
    // One frame back, so that a sync exactly at the target still fires: after a seek to 500 the
    // check covers 500 but not 499. Syncs jumped over stay silent.
    syncCheckedTo_ = frame - 1;
    ended_ = false;
    return true;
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
        // 0 stands for the channel's own rate. Other values run from 100 Hz to 100 times that
        // rate, 4,410,000 for a 44,100 Hz channel.
        if (value != 0 && (value < 100 || value > float(freq) * 100)) return false;
        break;
    case BASS_ATTRIB_VOL: value = std::max(0.0f, value); break;
    case BASS_ATTRIB_PAN: value = std::clamp(value, -1.0f, 1.0f); break;
    case BASS_ATTRIB_SRC: value = std::clamp(std::floor(value), 0.0f, 4.0f); break;
    }
    a->value = value;
    // An explicit set ends a running slide without firing its SLIDE sync.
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
    // A stored 0 means the own rate, so it is replaced by the real number; otherwise the slide
    // would start from 0 Hz.
    if (attrib == BASS_ATTRIB_FREQ && a->value == 0) a->value = float(freq);
    float from = a->value;
    // setAttribute checks and clamps the target and ends the old slide. The clamped result is read
    // back as `to`, and the start value is put back below.
    if (!setAttribute(attrib, value)) return false;
    float to = a->value;
    // Slides are timed in rendered frames, not by a clock: 500 ms at 44,100 Hz is 22,050 frames,
    // and a channel that is not rendered does not move. Below one frame the target is already set,
    // so only the sync is raised.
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

float Channel::gain() const {
    float v = volAttr_.value;
    // With the curve on, 0.5 gives 10^-2.5, about 0.003 or -50 dB. Values from 1 up stay linear,
    // and 0 is handled apart because the formula would leave 10^-5 instead of silence.
    if (!Config::shared().volumeCurveLog.load(std::memory_order_relaxed) || v >= 1.0f) return v;
    // Logarithmic curve: the attribute spans 100 dB, 0 being silence.
    return v <= 0 ? 0.0f : std::pow(10.0f, (v - 1.0f) * 5.0f);
}

void Channel::advanceSlides(size_t frames) {
    static constexpr DWORD kinds[] = {BASS_ATTRIB_FREQ, BASS_ATTRIB_VOL, BASS_ATTRIB_PAN};
    for (DWORD kind : kinds) {
        Attribute& a = *attribute(kind);
        if (!a.slide.active) continue;
        a.slide.done += int64_t(frames);
        if (a.slide.done >= a.slide.total) {
            a.value = a.slide.to;
            // Cleared before the sync fires, so its procedure can start a new slide on the same
            // attribute.
            a.slide.active = false;
            fireSyncs(BASS_SYNC_SLIDE, kind);
        } else {
            a.value = a.slide.from + (a.slide.to - a.slide.from) * float(double(a.slide.done) / double(a.slide.total));
        }
    }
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

// The handle dies at once, but the entry leaves the list only when no render or firing loop is on
// it.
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
    // A decoding channel's own syncs fire as it is decoded; its mixer-side ones when heard.
    if (playback.deferral && !sync.mixtime() && (sync.mixerSide || !isDecode())) {
        // Heard later: hand it to the sync thread with the device frame where it is heard.
        int64_t heardAt = playback.blockDeviceFrame + int64_t(double(position_ - playback.blockPosition) / playback.ratio);
        for (auto& s : syncs_)
            if (s.get() == &sync) playback.deferral->defer(s, handle(), data, heardAt);
        // Removed but not cancelled: it cannot fire a second time, while the call already handed
        // over still runs, because runDeferredSync tests `cancelled` and not `removed`.
        if (sync.onetime()) removeSync(sync.handle());
        return;
    }
    if (sync.onetime()) removeSync(sync.handle());
    sync.proc(sync.handle(), handle(), data, sync.user);
}

// Also drops a deferred call that has not started. One already running goes on; the returned sync
// lets the caller wait for it with waitSyncIdle.
std::shared_ptr<Sync> Channel::cancelSync(HSYNC handle) {
    for (auto& s : syncs_) {
        if (s->handle() != handle || s->removed) continue;
        // A copy, since removeSync may sweep the list and destroy the element `s` refers to.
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
    // Done in a second pass because cancelSync can erase from syncs_ during a walk over it.
    for (auto& s : gone) cancelSync(s->handle());
    return gone;
}

// Extrapolates from the last mark at or before the heard device frame. With a mark at device frame
// 1000, position 5000 and ratio 2, frame 1100 gives 5200, limited by the next mark's position and
// by what has been rendered. A paused position overrides this; before the first mark, that mark's
// position is the answer.
int64_t Channel::heardPosition(int64_t deviceHeard) const {
    const Playback::Mark* best = nullptr;
    const Playback::Mark* next = nullptr;
    for (const auto& m : playback.marks) {
        if (m.deviceFrame < 0) continue;
        if (m.deviceFrame <= deviceHeard && (!best || m.deviceFrame > best->deviceFrame)) best = &m;
        if (m.deviceFrame > deviceHeard && (!next || m.deviceFrame < next->deviceFrame)) next = &m;
    }
    if (playback.pausedPosition >= 0) return playback.pausedPosition;
    if (!best) return next ? next->position : position_;
    int64_t pos = best->position + int64_t(double(deviceHeard - best->deviceFrame) * best->ratio);
    if (next) pos = std::min(pos, next->position);
    return std::min(pos, position_);
}

namespace {
std::mutex g_runMutex;
std::condition_variable g_runDone;
// The sync whose deferred procedure this thread is in; the wait functions use it to avoid waiting
// for themselves.
thread_local const Sync* t_running = nullptr;
}  // namespace

void runDeferredSync(const std::shared_ptr<Sync>& sync, DWORD channel, DWORD data) {
    std::shared_ptr<Channel> owner = sync->owner.lock();
    {
        std::lock_guard lock(g_runMutex);
        // Tested and marked running under one lock, so a thread that cancels and then waits either
        // prevents the call or sees it running.
        if (sync->cancelled || !owner || owner->freed()) return;
        sync->running = true;
        owner->runningSyncs++;
    }
    const Sync* outer = t_running;
    t_running = sync.get();
    // Called without g_runMutex, so the procedure can itself wait for other syncs.
    sync->proc(sync->handle(), channel, data, sync->user);
    t_running = outer;
    std::lock_guard lock(g_runMutex);
    sync->running = false;
    owner->runningSyncs--;
    g_runDone.notify_all();
}

void waitChannelSyncsIdle(const Channel& channel) {
    if (t_running) {
        auto owner = t_running->owner.lock();
        // The count cannot reach 0 until this procedure returns, so waiting here would deadlock.
        if (owner.get() == &channel) return;  // freed from inside one of its own syncs
    }
    std::unique_lock lock(g_runMutex);
    g_runDone.wait(lock, [&] { return channel.runningSyncs.load() == 0; });
}

void waitSyncIdle(const std::shared_ptr<Sync>& sync) {
    if (!sync || t_running == sync.get()) return;  // from inside its own procedure
    std::unique_lock lock(g_runMutex);
    g_runDone.wait(lock, [&] { return !sync->running; });
}

void Channel::fireSyncs(DWORD kind, DWORD data) {
    ++busy_;
    // Only the syncs set before the event: one that a sync sets for the next end (a gapless
    // advance arming the next track's END) waits for that end.
    const size_t armed = syncs_.size();
    for (size_t i = 0; i < armed && !freed(); i++) {
        // The copy keeps the sync alive and avoids a reference into syncs_, which a procedure may
        // reallocate by adding a sync.
        std::shared_ptr<Sync> s = syncs_[i];
        if (!s->removed && s->kind() == kind) fire(*s, data);
    }
    if (--busy_ == 0 && dirty_) sweep();
}

void Channel::firePositionSyncs() {
    if (syncCheckedTo_ >= position_) return;
    int64_t from = syncCheckedTo_;
    // Moved on before firing, so that a seek made by a procedure is not overwritten. The range
    // excludes its start: from 1000 to 1300, a sync at 1000 stays silent and one at 1300 fires.
    // The loop relies on render's busy_ to keep entries in place.
    syncCheckedTo_ = position_;
    const size_t armed = syncs_.size();
    for (size_t i = 0; i < armed && !freed(); i++) {
        std::shared_ptr<Sync> s = syncs_[i];
        if (!s->removed && s->kind() == BASS_SYNC_POS && s->frame > from && s->frame <= position_) fire(*s, 0);
    }
}

HDSP Channel::addChainItem(std::shared_ptr<ChainItem> item) {
    item->order = nextOrder_++;
    item->owner = weak_from_this();
    DWORD h = HandleTable::shared().add(item);
    if (!h) return 0;
    // Inserting now would shift items under runChain's index; a parked item joins at the sweep and
    // processes from the next render on.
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
    // chainAdds_ is searched too, for an item added and removed within the same render.
    if (!remove(chain_) && !remove(chainAdds_)) return false;
    if (busy_ == 0) sweep();
    return true;
}

void Channel::runChain(float* frames, size_t count) {
    for (size_t i = 0; i < chain_.size() && !freed(); i++) {
        ChainItem& item = *chain_[i];
        if (!item.removed) item.process(*this, frames, count);
    }
}

// Call only with busy_ at 0: it erases and inserts in the lists that the loops index.
void Channel::sweep() {
    dirty_ = false;
    std::erase_if(syncs_, [](const auto& s) { return s->removed; });
    std::erase_if(chain_, [](const auto& c) { return c->removed; });
    for (auto& c : chainAdds_)
        if (!c->removed) chain_.insert(std::upper_bound(chain_.begin(), chain_.end(), c, chainBefore), c);
    chainAdds_.clear();
}

// Marks the channel freed, which stops the loops in progress, and invalidates the handles of its
// syncs and chain items. It does not wait for running procedures; the syncs are returned to the
// caller, and waitChannelSyncsIdle does the waiting.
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
    // A freed channel may still be held by a shared pointer elsewhere, so it is refused like an
    // unknown handle.
    if (!channel || channel->freed()) {
        setError(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return channel;
}

}  // namespace kw::audio
