/*
 * Sends requests to the metadata service over one connection and gathers what comes back. Setters
 * pushed by the service land in the Recorder, the connection's exported object; the end of a
 * metadata request, by answer or by error, takes them out and puts them in its result. Waiting
 * requests sleep on a Waiter shared with their handlers, while the asynchronous one hands its
 * result to a callback. The Recorder does not sort calls by request, so their assignment rests on
 * the order of delivery.
 */
#include "service/KWMetaInfoClient.h"

using namespace kw::xpc;

namespace {

// A request's arguments on the wire: the bookmark, the option bits as a number, the codec.
Arguments requestArguments(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec) {
    // The new number's one reference is handed over; the bookmark and the codec are the caller's,
    // so they get references of their own.
    Object optionsNumber = Object::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &options));
    return {Object::retain(bookmark), optionsNumber, Object::retain(forcedCodec)};
}

}  // namespace

class KWMetaInfoClient::Recorder final : public XPCExportedObject {
public:
    void invoke(const Method& method, Arguments& args, XPCReply) override {
        std::lock_guard lock(mutex);
        // The first argument is the setter's value; a message without arguments is recorded with a
        // null object.
        calls.push_back({method.selector, args.empty() ? Object() : args[0]});
    }
    std::vector<KWMetaInfoCall> take() {
        std::lock_guard lock(mutex);
        // Leaves an empty list behind, so that a recorded call goes to one taker and cannot show
        // up in two results.
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    std::vector<KWMetaInfoCall> calls;
    bool invalidated = false;
};

// Held by shared pointers in the caller and in the handlers: a handler may still run after the
// caller timed out and returned.
struct KWMetaInfoClient::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
    Arguments args;
    std::vector<KWMetaInfoCall> calls;

    void finish(bool answer, Arguments a, std::vector<KWMetaInfoCall> c) {
        {
            std::lock_guard lock(mutex);
            // The first end wins: an error arriving after an answer changes nothing, nor does a
            // late second answer.
            if (done) return;
            done = true;
            answered = answer;
            args = std::move(a);
            calls = std::move(c);
        }
        cv.notify_all();
    }
    // Whether the answer came by `deadline`; `ended` tells an ended connection from a timeout.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, bool* ended = nullptr) {
        std::unique_lock lock(mutex);
        bool finished = cv.wait_until(lock, deadline, [&] { return done; });
        // An answer returns true with `ended` false, an ended connection false with true, a
        // timeout false with false.
        if (ended) *ended = finished && !answered;
        return finished && answered;
    }
};

std::shared_ptr<KWMetaInfoClient> KWMetaInfoClient::connect(const std::string& serviceName) {
    auto connection = NSXPCConnection::initWithServiceName(serviceName);
    if (!connection) return nullptr;
    std::shared_ptr<KWMetaInfoClient> client(new KWMetaInfoClient);
    client->connection_ = connection;
    client->recorder_ = std::make_shared<Recorder>();
    connection->setRemoteObjectInterface(KWMetaInfoProtocolInterface());
    connection->setExportedInterface(KWMetaInfoFetcherProtocolInterface());
    connection->setExportedObject(client->recorder_);
    // Weak, so that the handler stored in the connection does not itself keep the recorder alive.
    std::weak_ptr<Recorder> recorder = client->recorder_;
    connection->setInvalidationHandler([recorder] {
        if (auto r = recorder.lock()) {
            std::lock_guard lock(r->mutex);
            r->invalidated = true;
        }
    });
    // Comes last, so that both interfaces, the recorder and the handler are in place before
    // messages flow.
    connection->resume();
    return client;
}

KWMetaInfoClient::~KWMetaInfoClient() { connection_->invalidate(); }

bool KWMetaInfoClient::invalidated() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->invalidated;
}

KWMetaInfoResult KWMetaInfoClient::fetchMetainfo(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec,
                                                 std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Drops what earlier one-way messages pushed, which would otherwise be counted among this
    // request's calls.
    recorder_->take();
    auto waiter = std::make_shared<Waiter>();
    auto recorder = recorder_;
    // This thread reads the answer itself: the pushes and the answer, in order.
    connection_
        ->synchronousRemoteObjectProxyWithErrorHandler(
            [waiter, recorder](const Object&) { waiter->finish(false, {}, recorder->take()); }, timeout)
        .call(kw::metainfo::kFetchMetainfo, requestArguments(bookmark, options, forcedCodec),
              // Pushes and the answer run on the same queue, in order: what is recorded now
              // is everything the request pushed.
              [waiter, recorder](Arguments& reply) { waiter->finish(true, reply, recorder->take()); });
    KWMetaInfoResult result;
    // The call above waited for the same deadline: one timeout in all, not one per wait.
    bool ended = false;
    result.answered = waiter->waitUntil(deadline, &ended);
    result.timedOut = !result.answered && !ended;
    // Needed even after the wait: following a timeout, a late handler may be writing `args` and
    // `calls` at this moment.
    std::lock_guard lock(waiter->mutex);
    result.calls = waiter->calls;
    if (result.answered && !waiter->args.empty()) result.error = waiter->args[0];
    return result;
}

void KWMetaInfoClient::fetchMetainfoAsync(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec,
                                          std::function<void(KWMetaInfoResult)> done) {
    auto recorder = recorder_;
    auto pending = std::make_shared<std::function<void(KWMetaInfoResult)>>(std::move(done));
    auto finish = [pending](KWMetaInfoResult result) {
        // Both handlers share this one function. The first to run swaps it for null, so a second
        // finds nothing to call; an empty `done` is skipped the same way.
        if (auto done = std::exchange(*pending, nullptr)) done(std::move(result));
    };
    // Pushes and answers run on the connection's queue in the order they came: what is
    // recorded at an answer (or at the end, for the request then served) is that request's.
    connection_
        ->remoteObjectProxyWithErrorHandler([finish, recorder](const Object&) {
            // `answered` and `timedOut` both stay false: this path has no deadline, so an error is
            // reported as an end without an answer.
            KWMetaInfoResult result;
            result.calls = recorder->take();
            finish(std::move(result));
        })
        .call(kw::metainfo::kFetchMetainfo, requestArguments(bookmark, options, forcedCodec),
              [finish, recorder](Arguments& reply) {
                  KWMetaInfoResult result;
                  result.answered = true;
                  result.calls = recorder->take();
                  if (!reply.empty()) result.error = reply[0];
                  finish(std::move(result));
              });
}

bool KWMetaInfoClient::fetchSupportedFormats(Object& extensions, Object& mimeTypes, Object& identifiers,
                                             std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto waiter = std::make_shared<Waiter>();
    connection_
        ->synchronousRemoteObjectProxyWithErrorHandler([waiter](const Object&) { waiter->finish(false, {}, {}); },
                                                       timeout)
        .call(kw::metainfo::kFetchSupportedFormats, {},
              [waiter](Arguments& reply) { waiter->finish(true, reply, {}); });
    // On failure the three outputs keep what they held. The recorder is left alone here, as this
    // request's answer carries its values itself.
    if (!waiter->waitUntil(deadline)) return false;
    std::lock_guard lock(waiter->mutex);
    extensions = waiter->args[0];
    mimeTypes = waiter->args[1];
    identifiers = waiter->args[2];
    return true;
}

// Nothing waits and no error handler is given. Setters pushed in response stay in the recorder
// until takeCalls() or a metadata request takes them.
void KWMetaInfoClient::send(const char* selector, const Arguments& args) {
    connection_->remoteObjectProxy().send(selector, args);
}

std::vector<KWMetaInfoCall> KWMetaInfoClient::takeCalls() { return recorder_->take(); }
