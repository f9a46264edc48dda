// The few places of a service process for replies of megabytes on their way to slow readers.
// A frame over kLargeReplyBytes goes out only from a thread that holds a place; a service may
// also take one before it builds what such a frame will carry (a picture read from a file), so
// that it is built only when it can be sent. With kLargeReplyPlaces places, what waits for
// readers stays within a few such replies, however many clients ask and do not read.
//
// While a thread waits for a place, a holder whose peer has read none of its write for
// kSilentBeforeEviction, or has stopped reading for kStalledBeforeEviction, loses its place:
// its write gives up and its connection closes (see SendPacing), so clients that never read
// cannot keep the places from clients that do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kw::xpc {

inline constexpr size_t kLargeReplyBytes = 1u << 20;
inline constexpr int kLargeReplyPlaces = 2;
inline constexpr std::chrono::milliseconds kSilentBeforeEviction{1000};
inline constexpr std::chrono::milliseconds kStalledBeforeEviction{3000};

// How long a service's write waits for a peer that takes none of its bytes before the
// connection is closed: 30 s, or the milliseconds in KWXPC_SEND_DEADLINE_MS.
std::chrono::milliseconds sendDeadline();

class LargeReplyPlace final {
public:
    // Waits for a place until `until`, or until `*cancelled` (when given) is set; null then.
    static std::unique_ptr<LargeReplyPlace> take(std::chrono::steady_clock::time_point until,
                                                 const std::atomic<bool>* cancelled = nullptr);
    // The place this thread holds, or null.
    static LargeReplyPlace* current();

    ~LargeReplyPlace();
    LargeReplyPlace(const LargeReplyPlace&) = delete;
    LargeReplyPlace& operator=(const LargeReplyPlace&) = delete;

    // A write from the holder's thread waits for its peer between these two calls, with
    // progress() whenever the peer read some of it; once evicted() it gives up.
    void startSending();
    void progress();
    void stopSending();
    bool evicted() const { return evicted_.load(); }

private:
    LargeReplyPlace();
    friend struct LargeReplyPlaces;
    LargeReplyPlace* outer_;
    std::atomic<bool> sending_{false};
    std::atomic<int64_t> lastProgress_{0};  // steady clock, nanoseconds
    std::atomic<bool> peerReads_{false};    // the peer read some of the current write
    std::atomic<bool> evicted_{false};
};

}  // namespace kw::xpc
