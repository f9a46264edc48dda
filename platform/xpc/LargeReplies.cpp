/*
 * Caps how many LargeReplyPlace objects exist at once in the process. take() waits for room under
 * one shared mutex, while holders report their sending through atomics that waiting takers inspect
 * to pick a stalled one. Eviction only sets a flag: room appears when the holder is destroyed,
 * which also wakes the waiters.
 */
#include "platform/xpc/LargeReplies.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kw::xpc {

namespace {

// Innermost place on this thread; outer_ links to the one before it, so places must be destroyed
// on their creating thread, in reverse order.
thread_local LargeReplyPlace* tCurrent = nullptr;

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct LargeReplyPlaces {
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<LargeReplyPlace*> holders;

    static LargeReplyPlaces& shared() {
        static auto* instance = new LargeReplyPlaces;  // threads may use it until the process ends
        return *instance;
    }

    // Takes the place of the holder that has waited longest on a peer that does not read (see
    // the header for how long). Under `mutex`.
    void evictStalled() {
        const int64_t now = nowNanoseconds();
        const int64_t silent = std::chrono::nanoseconds(kSilentBeforeEviction).count();
        const int64_t stopped = std::chrono::nanoseconds(kStalledBeforeEviction).count();
        LargeReplyPlace* stalled = nullptr;
        for (LargeReplyPlace* holder : holders) {
            // Skipping those already evicted lets a later pass pick another holder.
            if (holder->evicted_.load() || !holder->sending_.load()) continue;
            if (now - holder->lastProgress_.load() < (holder->peerReads_.load() ? stopped : silent)) continue;
            if (!stalled || holder->lastProgress_.load() < stalled->lastProgress_.load()) stalled = holder;
        }
        if (stalled) stalled->evicted_.store(true);
    }
};

std::chrono::milliseconds sendDeadline() {
    // Read once, so later changes to the environment have no effect.
    static const std::chrono::milliseconds deadline = [] {
        const char* text = std::getenv("KWXPC_SEND_DEADLINE_MS");
        char* end = nullptr;
        long long ms = text && *text ? std::strtoll(text, &end, 10) : 0;
        // "250" gives 250 ms; "250x", "0", an unset variable or anything over an hour gives 30
        // seconds.
        return ms > 0 && !*end && ms <= 3600 * 1000 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(30000);
    }();
    return deadline;
}

LargeReplyPlace::LargeReplyPlace() : outer_(tCurrent) { tCurrent = this; }

LargeReplyPlace::~LargeReplyPlace() {
    tCurrent = outer_;
    auto& places = LargeReplyPlaces::shared();
    {
        std::lock_guard lock(places.mutex);
        std::erase(places.holders, this);
    }
    places.freed.notify_all();
}

std::unique_ptr<LargeReplyPlace> LargeReplyPlace::take(std::chrono::steady_clock::time_point until,
                                                       const std::atomic<bool>* cancelled) {
    auto& places = LargeReplyPlaces::shared();
    std::unique_lock lock(places.mutex);
    for (;;) {
        // Tested before the count, so a cancelled caller gets null even when there is room;
        // `until` is tested after it, so an expired caller can still take a free place.
        if (cancelled && cancelled->load()) return nullptr;
        if (places.holders.size() < size_t(kLargeReplyPlaces)) break;
        places.evictStalled();
        // A slice at a time: a holder's stall and a cancellation are looked at, not signalled.
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return nullptr;
        places.freed.wait_until(lock, std::min(until, now + std::chrono::milliseconds(50)));
    }
    std::unique_ptr<LargeReplyPlace> place(new LargeReplyPlace);
    places.holders.push_back(place.get());
    return place;
}

LargeReplyPlace* LargeReplyPlace::current() { return tCurrent; }

void LargeReplyPlace::startSending() {
    // The time is stored before sending_ is raised, otherwise evictStalled() could judge this
    // holder by an old time.
    lastProgress_.store(nowNanoseconds());
    peerReads_.store(false);
    sending_.store(true);
}

void LargeReplyPlace::progress() {
    lastProgress_.store(nowNanoseconds());
    // From here the kStalledBeforeEviction limit applies instead of kSilentBeforeEviction.
    peerReads_.store(true);
}

void LargeReplyPlace::stopSending() { sending_.store(false); }

}  // namespace kw::xpc
