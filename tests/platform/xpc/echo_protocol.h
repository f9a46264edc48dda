// The interfaces of the test service: what it exports, and what its clients export.
#pragma once

#include "platform/xpc/NSXPCInterface.h"

namespace kw::xpc {

inline constexpr const char* kEchoServiceName = "org.kw.test.EchoService";
// Large enough for the multi-megabyte values the tests send; more ends the connection.
inline constexpr uint32_t kEchoMaxBytes = 16u << 20;
inline constexpr uint16_t kAnyValue =
    kNil | kBoolean | kNumber | kString | kData | kURL | kArray | kDictionary | kError | kNull;

inline std::shared_ptr<const NSXPCInterface> echoServiceInterface() {
    static auto interface = NSXPCInterface::interfaceWithProtocol(
        "EchoProtocol", {
                            {"echo:withReply:", {kAnyValue}, true, {kAnyValue}, kEchoMaxBytes, kEchoMaxBytes},
                            {"push:count:withReply:", {kAnyValue, kNumber}, true, {}, kEchoMaxBytes},
                            {"processInfoWithReply:", {}, true, {kNumber, kNumber}},
                            {"attempt:withReply:", {kString}, true, {kNumber}},
                            {"exit:", {kNumber}},
                            {"sleep:", {kNumber}},
                        });
    return interface;
}

inline std::shared_ptr<const NSXPCInterface> echoClientInterface() {
    static auto interface = NSXPCInterface::interfaceWithProtocol(
        "EchoClientProtocol", {{"receive:", {kAnyValue}, false, {}, kEchoMaxBytes}});
    return interface;
}

}  // namespace kw::xpc
