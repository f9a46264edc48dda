/*
 * Matches answers to requests by file index. Sending appends to sent_, oldest first, and posts to
 * the client, whose callback puts the answer into the mutex-guarded inbox; taking waits there for
 * the front request's answer and removes both. Requests keep their bookmarks in sent_ until taken,
 * which lets a reconnect post the rest again.
 */
#include "tools/kwmeta/requests.h"

#include <algorithm>
#include <utility>

namespace kw::kwmeta {

Requests::Requests(std::shared_ptr<KWMetaInfoClient> client, int64_t options, kw::xpc::Object codec)
    : client_(std::move(client)), options_(options), codec_(std::move(codec)), inbox_(std::make_shared<Inbox>()) {}

void Requests::send(size_t index, kw::xpc::Object bookmark) {
    sent_.push_back({index, std::move(bookmark), {}});
    post(sent_.back());
}

void Requests::post(Sent& request) {
    request.at = std::chrono::steady_clock::now();
    // Held weakly, so an answer that comes after a reconnect, or once this object is gone, is
    // dropped.
    std::weak_ptr<Inbox> weak = inbox_;
    auto deliver = [weak, index = request.index](KWMetaInfoResult result) {
        auto inbox = weak.lock();
        if (!inbox) return;
        {
            std::lock_guard lock(inbox->mutex);
            inbox->results.emplace(index, std::move(result));
        }
        inbox->arrived.notify_all();
    };
    if (client_)
        client_->fetchMetainfoAsync(static_cast<CFDataRef>(request.bookmark.get()), options_,
                                    static_cast<CFStringRef>(codec_.get()), deliver);
    else
        deliver({});  // no connection could be made: as one that ended
}

void Requests::reconnect() {
    inbox_ = std::make_shared<Inbox>();
    client_ = KWMetaInfoClient::connect();
    for (Sent& request : sent_) post(request);
}

KWMetaInfoResult Requests::take(size_t index, std::chrono::milliseconds timeout) {
    KWMetaInfoResult result;
    if (sent_.empty() || sent_.front().index != index) return result;
    // Counted from the later of sending and the previous take's end: sent at 0 s, with that take
    // ending at 20 s, a 30 s timeout runs out at 50 s.
    const auto deadline = std::max(sent_.front().at, lastAnswer_) + timeout;
    bool arrived;
    {
        std::unique_lock lock(inbox_->mutex);
        arrived = inbox_->arrived.wait_until(lock, deadline, [&] { return inbox_->results.count(index) != 0; });
        if (arrived) {
            result = std::move(inbox_->results[index]);
            inbox_->results.erase(index);
        }
    }
    lastAnswer_ = std::chrono::steady_clock::now();
    // Popped before the reconnect, which would otherwise post the failed request again.
    sent_.pop_front();
    result.timedOut = !arrived;
    if (!result.answered) reconnect();
    return result;
}

}  // namespace kw::kwmeta
