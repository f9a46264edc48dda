// The service's side: the listener of a service process started on demand by its host's
// supervisor (which hands over the listening socket as fd 3). A process started so is
// sandboxed before main runs; `resume` accepts connections on the calling thread for ever. Every peer must be a process
// of the service's own user; others are closed before the delegate sees them.
#pragma once

#include "platform/xpc/NSXPCConnection.h"
#include "platform/xpc/Sandbox.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kw::xpc {

class NSXPCListener;

class NSXPCListenerDelegate {
public:
    virtual ~NSXPCListenerDelegate() = default;
    // Set the connection up and resume it, and answer true; false drops it.
    virtual bool listenerShouldAcceptNewConnection(NSXPCListener& listener,
                                                   const std::shared_ptr<NSXPCConnection>& connection) = 0;
};

class NSXPCListener final {
public:
    // The listener of this service process. A process not started as a service (no listening
    // socket handed over) gets a message on stderr and exits with status 78.
    static std::shared_ptr<NSXPCListener> serviceListener();
    // The listener of this process if serviceListener() made one, else null (never exits).
    static std::shared_ptr<NSXPCListener> existingServiceListener();

    // Held weakly, as the listener's owner keeps its delegate.
    void setDelegate(std::weak_ptr<NSXPCListenerDelegate> delegate) { delegate_ = std::move(delegate); }
    [[noreturn]] void resume();
    // Runs `block` while no connection is between the socket's queue and the delegate: one
    // still queued is served by the next process the host starts, one taken is already
    // counted by the delegate. For an idle check that ends the process.
    void whileNotAccepting(const std::function<void()>& block);

    const std::string& serviceName() const { return serviceName_; }
    const SandboxReport& sandbox() const { return sandbox_; }

private:
    NSXPCListener(int fd, std::string serviceName) : fd_(fd), serviceName_(std::move(serviceName)) {}
    int fd_;
    std::string serviceName_;
    std::weak_ptr<NSXPCListenerDelegate> delegate_;
    SandboxReport sandbox_;
    std::mutex acceptMutex_;
};

}  // namespace kw::xpc
