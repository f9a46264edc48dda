#include "engine/GCDTimer.h"

#include "platform/foundation/exception.h"

#include <cmath>

namespace {

dispatch_source_t makeSource(const dispatch_queue_t& queue) {
    return dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
}

}  // namespace

GCDTimer::GCDTimer(dispatch_queue_t queue, uint64_t leeway, Name name)
    : queue_(std::move(queue)), leeway_(leeway), name_(std::move(name)), timer_(makeSource(queue_)) {}

GCDTimer::~GCDTimer() {
    // Releasing a timer invalidates it and lets its source go.
    if (timer_ && !dispatch_source_testcancel(timer_)) dispatch_source_cancel(timer_);
}

std::shared_ptr<GCDTimer> GCDTimer::initWithDispatchQueue(dispatch_queue_t queue, uint64_t leeway, Name name) {
    if (!queue) return nullptr;
    return std::shared_ptr<GCDTimer>(new GCDTimer(std::move(queue), leeway, std::move(name)));
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnQueue(dispatch_queue_t queue, uint64_t leeway, Name name) {
    return initWithDispatchQueue(std::move(queue), leeway, std::move(name));
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnQueue(dispatch_queue_t queue, Name name) {
    return initWithDispatchQueue(std::move(queue), kDefaultLeeway, std::move(name));
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnQueue(dispatch_queue_t queue) {
    return initWithDispatchQueue(std::move(queue), kDefaultLeeway, std::nullopt);
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnCurrentQueue(uint64_t leeway, Name name) {
    return initWithDispatchQueue(dispatch_get_current_queue(), leeway, std::move(name));
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnCurrentQueue(Name name) {
    return timerOnCurrentQueue(kDefaultLeeway, std::move(name));
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnCurrentQueue() { return timerOnCurrentQueue(kDefaultLeeway, std::nullopt); }

std::shared_ptr<GCDTimer> GCDTimer::timerOnMainQueue(uint64_t leeway, Name name) {
    return initWithDispatchQueue(dispatch_get_main_queue(), leeway, std::move(name));
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnMainQueue(Name name) {
    return timerOnMainQueue(kDefaultLeeway, std::move(name));
}

std::shared_ptr<GCDTimer> GCDTimer::timerOnMainQueue() { return timerOnMainQueue(kDefaultLeeway, std::nullopt); }

dispatch_source_t GCDTimer::timer() const {
    std::lock_guard lock(mutex_);
    return timer_;
}

uint64_t GCDTimer::intervalNanoseconds(double seconds) {
    // Converting a negative, NaN or too large double to an integer is undefined: clamp first.
    if (!(seconds > 0)) return 0;
    double nanoseconds = seconds * 1e9;
    if (nanoseconds >= 18446744073709551616.0)  // 2^64
        return UINT64_MAX;
    return uint64_t(nanoseconds);
}

void GCDTimer::scheduleBlock(dispatch_block_t block, double interval, bool repeat) {
    std::lock_guard lock(mutex_);
    if (isValid()) {
        kw::Dictionary userInfo;
        if (name_) userInfo["GCDTimerNameKey"] = *name_;
        throw kw::Exception("GCDTimerException", "Attempt to schedule block while timer is valid.",
                            std::move(userInfo));
    }
    if (dispatch_source_testcancel(timer_))
        timer_ = makeSource(queue_);  // armed again after invalidation: a fresh source

    uint64_t n = intervalNanoseconds(interval);
    int64_t delta = n > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(n);
    // A large leeway means the caller does not need precision: the wall clock then serves.
    dispatch_time_t start =
        leeway_ < uint64_t(NSEC_PER_SEC) ? dispatch_time(DISPATCH_TIME_NOW, delta) : dispatch_walltime(nullptr, delta);
    dispatch_source_set_timer(timer_, start, n, leeway_);

    // The handler keeps the timer alive while it is armed; cancelling releases the handler.
    auto self = this->self<GCDTimer>();
    dispatch_source_set_event_handler(timer_, [self, block = std::move(block), repeat] {
        if (!repeat) self->invalidate();
        if (block) block();
    });
    isValid_.store(true, std::memory_order_release);
    dispatch_resume(timer_);
}

void GCDTimer::invalidate() {
    // Cancelling drops the handler, which may hold the last other reference to us: keep one
    // until the lock is released.
    auto keepAlive = weak_from_this().lock();
    std::lock_guard lock(mutex_);
    if (!isValid()) return;
    isValid_.store(false, std::memory_order_release);
    dispatch_source_cancel(timer_);
}
