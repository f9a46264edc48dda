#include "service/ServiceDelegate.h"

#include "service/KWMetaInfo.h"

#include <cstdlib>

namespace {
constexpr int64_t kIdleCheckInterval = 5 * NSEC_PER_SEC;
constexpr int64_t kIdleCheckLeeway = NSEC_PER_SEC / 10;
}  // namespace

std::shared_ptr<ServiceDelegate> ServiceDelegate::init() {
    std::shared_ptr<ServiceDelegate> delegate(new ServiceDelegate);
    delegate->_timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0,
                                              dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    if (delegate->_timer) {
        dispatch_source_set_timer(delegate->_timer, dispatch_time(DISPATCH_TIME_NOW, kIdleCheckInterval),
                                  uint64_t(kIdleCheckInterval), uint64_t(kIdleCheckLeeway));
        std::weak_ptr<ServiceDelegate> weak = delegate;
        dispatch_source_set_event_handler(delegate->_timer, [weak] {
            if (auto strong = weak.lock()) strong->shouldTerminate();
        });
        dispatch_resume(delegate->_timer);
    }
    return delegate;
}

ServiceDelegate::~ServiceDelegate() {
    if (_timer) dispatch_source_cancel(_timer);
}

void ServiceDelegate::shouldTerminate() {
    if (_connections.load() > 0) return;
    // Not while the listener is taking a connection: that one would be lost between the
    // socket's queue and the count.
    auto end = [this] {
        // At once, without static destructors: nothing is left to flush, and no thread may
        // find the interfaces or the format registry destroyed under it.
        if (_connections.load() <= 0) std::quick_exit(0);
    };
    if (auto listener = kw::xpc::NSXPCListener::existingServiceListener())
        listener->whileNotAccepting(end);
    else
        end();
}

bool ServiceDelegate::listenerShouldAcceptNewConnection(kw::xpc::NSXPCListener&,
                                                        const std::shared_ptr<kw::xpc::NSXPCConnection>& connection) {
    connection->setExportedInterface(KWMetaInfoProtocolInterface());
    auto metaInfo = KWMetaInfo::make();
    connection->setExportedObject(metaInfo);
    connection->setRemoteObjectInterface(KWMetaInfoFetcherProtocolInterface());
    metaInfo->setXpcConnection(connection);
    std::weak_ptr<ServiceDelegate> weak = weak_from_this();
    connection->setInvalidationHandler([weak] {
        if (auto strong = weak.lock()) --strong->_connections;
    });
    // Counted before it can deliver anything, so an idle check never ends the process while
    // the first request of a new connection runs.
    ++_connections;
    connection->resume();
    return true;
}
