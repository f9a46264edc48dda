// kwmeta's requests, a few kept in flight on one connection: the service reads the next files
// while kwmeta prints the last one, and neither side waits for the other between files. The
// service answers a connection's requests one at a time, in order, so each answer is what one
// request alone would have got. A request that gets no answer in time, or whose connection
// ends, fails alone: those sent after it go again on a fresh connection (and, if need be, a
// fresh service), as they would have had they been sent after it.
#pragma once

#include "service/KWMetaInfoClient.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace kw::kwmeta {

class Requests final {
public:
    Requests(std::shared_ptr<KWMetaInfoClient> client, int64_t options, kw::xpc::Object codec);

    // Sends the request for the file numbered `index` (numbers rise with each call).
    void send(size_t index, kw::xpc::Object bookmark);
    // The answer to the oldest request in flight, which must be `index`; `timeout` bounds the
    // service's time on it, from when it could start (its answer's wait after the one before).
    KWMetaInfoResult take(size_t index, std::chrono::milliseconds timeout);
    size_t inFlight() const { return sent_.size(); }

private:
    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::map<size_t, KWMetaInfoResult> results;
    };
    struct Sent {
        size_t index;
        kw::xpc::Object bookmark;
        std::chrono::steady_clock::time_point at;
    };
    void post(Sent& request);
    void reconnect();

    std::shared_ptr<KWMetaInfoClient> client_;
    int64_t options_;
    kw::xpc::Object codec_;
    std::shared_ptr<Inbox> inbox_;  // a new one per connection: an old connection's answers go nowhere
    std::deque<Sent> sent_;
    std::chrono::steady_clock::time_point lastAnswer_{};
};

}  // namespace kw::kwmeta
