// The listener's delegate of the metadata service: sets every new connection up with its own
// KWMetaInfo, counts the live connections, and ends the process when a check every 5 s
// finds none.
#pragma once

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/NSXPCListener.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ServiceDelegate final : public kw::xpc::NSXPCListenerDelegate,
                              public std::enable_shared_from_this<ServiceDelegate> {
public:
    // Makes the delegate with its idle timer (first check 5 s from now).
    static std::shared_ptr<ServiceDelegate> init();
    ~ServiceDelegate() override;

    bool listenerShouldAcceptNewConnection(kw::xpc::NSXPCListener& listener,
                                           const std::shared_ptr<kw::xpc::NSXPCConnection>& connection) override;
    // The idle check: no live connection ends the process with status 0.
    void shouldTerminate();

    int64_t connections() const { return _connections.load(); }
    void setConnections(int64_t value) { _connections.store(value); }

private:
    ServiceDelegate() = default;
    dispatch_source_t _timer;
    std::atomic<int64_t> _connections{0};
};
