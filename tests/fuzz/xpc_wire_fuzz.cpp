// The service connection's wire: frames read from a socket as a peer sends them, then each body
// decoded as the connection decodes it (hello, message with selector and arguments, reply), with
// every value kind. A malformed frame or value must be refused, never crash or over-allocate.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "platform/xpc/Codec.h"
#include "platform/xpc/Frame.h"

namespace {

// Any value kind in any argument position.
constexpr uint16_t kAnyKind = kw::xpc::kNil | kw::xpc::kBoolean | kw::xpc::kNumber | kw::xpc::kString | kw::xpc::kData |
                              kw::xpc::kURL | kw::xpc::kArray | kw::xpc::kDictionary | kw::xpc::kError | kw::xpc::kNull;

void decodeBody(const kw::xpc::Frame& frame) {
    kw::xpc::Decoder in(frame.body);
    switch (frame.type) {
    case kw::xpc::FrameType::hello: {
        uint16_t version;
        std::string service, interface;
        if (in.u16(version) && in.str(service) && in.str(interface)) (void)in.atEnd();
        break;
    }
    case kw::xpc::FrameType::send:
    case kw::xpc::FrameType::call:
    case kw::xpc::FrameType::reply: {
        std::string_view selector;
        if (frame.type != kw::xpc::FrameType::reply && !in.str(selector)) return;
        // The argument count decides how many kinds are allowed; peek at it on a copy.
        kw::xpc::Decoder peek = in;
        uint16_t argc = 0;
        if (!peek.u16(argc)) return;
        kw::xpc::Arguments args;
        if (in.arguments(std::vector<uint16_t>(argc, kAnyKind), args)) (void)in.atEnd();
        break;
    }
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread writer([&] {
        kw::xpc::writeBytes(fds[1], data, size);
        ::shutdown(fds[1], SHUT_WR);
    });
    kw::xpc::FrameReader reader(fds[0]);
    kw::xpc::Frame frame;
    while (reader.next(frame) == kw::xpc::ReadResult::frame) decodeBody(frame);
    // A peer that stopped being read: its writer must not wait for ever.
    ::shutdown(fds[0], SHUT_RDWR);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
