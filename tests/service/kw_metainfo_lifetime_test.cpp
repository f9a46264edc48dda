// In-process: the request object lives exactly as long as its connection, whichever side
// ends it. Both ends of a socket pair speak the wire as accepted connections.
#include "service/KWMetaInfo.h"
#include "tests/platform/xpc/value_testing.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

using namespace kw::xpc;
using namespace kw::xpc::testing;
using namespace std::chrono_literals;

TEST(KWMetaInfoLifetime, RequestObjectDiesWithItsConnection) {
    for (bool serviceEnds : {false, true}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto service = NSXPCConnection::initWithAcceptedSocket(fds[0], kKWMetaInfoServiceName);
        auto client = NSXPCConnection::initWithAcceptedSocket(fds[1], kKWMetaInfoServiceName);
        std::weak_ptr<KWMetaInfo> metaInfo;
        {
            auto object = KWMetaInfo::make();
            metaInfo = object;
            service->setExportedInterface(KWMetaInfoProtocolInterface());
            service->setExportedObject(object);
            service->setRemoteObjectInterface(KWMetaInfoFetcherProtocolInterface());
            object->setXpcConnection(service);
        }
        client->setRemoteObjectInterface(KWMetaInfoProtocolInterface());
        service->resume();
        client->resume();
        EXPECT_FALSE(metaInfo.expired());
        EXPECT_EQ(metaInfo.lock()->xpcConnection(), service) << "held weakly, still there";
        (serviceEnds ? service : client)->invalidate();
        EXPECT_TRUE(waitUntil([&] { return metaInfo.expired(); })) << (serviceEnds ? "service ends" : "client ends");
        service->invalidate();
        client->invalidate();
    }
}
