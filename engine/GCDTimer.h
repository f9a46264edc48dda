// A named timer that runs a block once, or repeatedly, after an interval on a dispatch queue.
// Single use: armed once, then invalidated for good (arming again after that takes a new source).
#pragma once

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/object.h"

#include <atomic>
#include <optional>

class GCDTimer final : public kw::Object {
public:
    static constexpr uint64_t kDefaultLeeway = 100000000;  // 0.1 s
    using Name = std::optional<std::string>;

    static std::shared_ptr<GCDTimer> initWithDispatchQueue(dispatch_queue_t queue, uint64_t leeway, Name name);
    static std::shared_ptr<GCDTimer> timerOnQueue(dispatch_queue_t queue, uint64_t leeway, Name name);
    static std::shared_ptr<GCDTimer> timerOnQueue(dispatch_queue_t queue, Name name);
    static std::shared_ptr<GCDTimer> timerOnQueue(dispatch_queue_t queue);
    static std::shared_ptr<GCDTimer> timerOnCurrentQueue(uint64_t leeway, Name name);
    static std::shared_ptr<GCDTimer> timerOnCurrentQueue(Name name);
    static std::shared_ptr<GCDTimer> timerOnCurrentQueue();
    static std::shared_ptr<GCDTimer> timerOnMainQueue(uint64_t leeway, Name name);
    static std::shared_ptr<GCDTimer> timerOnMainQueue(Name name);
    static std::shared_ptr<GCDTimer> timerOnMainQueue();

    ~GCDTimer() override;

    // Arms the timer: `block` runs on the timer's queue after `interval` seconds, and again every
    // `interval` seconds when `repeat`. Throws kw::Exception "GCDTimerException" when armed.
    void scheduleBlock(dispatch_block_t block, double interval, bool repeat);
    void scheduleBlock(dispatch_block_t block, double interval) { scheduleBlock(std::move(block), interval, false); }
    // Stops the timer for good: no firing starts after this returns. Nothing when not armed.
    void invalidate();

    bool isValid() const { return isValid_.load(std::memory_order_acquire); }
    const Name& name() const { return name_; }
    uint64_t leeway() const { return leeway_; }
    dispatch_source_t timer() const;

    // The interval in whole nanoseconds: negative and NaN give 0, beyond the range the maximum.
    static uint64_t intervalNanoseconds(double seconds);

private:
    GCDTimer(dispatch_queue_t queue, uint64_t leeway, Name name);

    const dispatch_queue_t queue_;
    const uint64_t leeway_;
    const Name name_;
    mutable std::mutex mutex_;
    dispatch_source_t timer_;
    std::atomic<bool> isValid_{false};
};
