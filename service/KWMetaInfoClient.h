// The host's side of the metadata service, for hosts and tests: one connection whose exported
// object records every setter the service pushes, and requests that wait for their answer.
#pragma once

#include "platform/xpc/NSXPCConnection.h"
#include "service/KWMetaInfoProtocol.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct KWMetaInfoCall {
    std::string selector;
    kw::xpc::Object value;
};

struct KWMetaInfoResult {
    bool answered = false;              // the completion handler ran (else the connection ended or timed out)
    bool timedOut = false;              // no answer and no end of the connection within the timeout
    std::vector<KWMetaInfoCall> calls;  // setters pushed before the answer, in arrival order
    kw::xpc::Object error;              // the request's error, or null
};

class KWMetaInfoClient final {
public:
    // A connection to the service (started on demand); null when it cannot be made.
    static std::shared_ptr<KWMetaInfoClient> connect(const std::string& serviceName = kKWMetaInfoServiceName);
    ~KWMetaInfoClient();

    // One request; `timeout` bounds the whole wait, the pushes and the answer together.
    KWMetaInfoResult fetchMetainfo(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // One request without waiting: `done` runs once, on the connection's thread, with its
    // result (not answered when the connection ended first). Requests sent one after the
    // other are answered in order, each with its own pushes.
    void fetchMetainfoAsync(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec,
                            std::function<void(KWMetaInfoResult)> done);
    // The three lists; false when no answer came.
    bool fetchSupportedFormats(kw::xpc::Object& extensions, kw::xpc::Object& mimeTypes, kw::xpc::Object& identifiers,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // A one-way message of KWMetaInfoProtocol (setBookmark:, fetchAllData, ...).
    void send(const char* selector, const kw::xpc::Arguments& args = {});
    // Setters received since the last request or take.
    std::vector<KWMetaInfoCall> takeCalls();

    const std::shared_ptr<kw::xpc::NSXPCConnection>& connection() const { return connection_; }
    bool invalidated() const;

private:
    class Recorder;
    struct Waiter;
    KWMetaInfoClient() = default;

    std::shared_ptr<kw::xpc::NSXPCConnection> connection_;
    std::shared_ptr<Recorder> recorder_;
};
