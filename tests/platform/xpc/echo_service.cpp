// A small service for the connection tests: it answers with what it was sent, pushes values
// back through the client's object, and reports on its own process and sandbox.
#include "platform/xpc/NSXPCListener.h"
#include "tests/platform/xpc/echo_protocol.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace kw::xpc;

namespace {

// CFNumberCreate hands back a reference the caller owns, so adopt() takes it over and no release
// is needed. The 64-bit storage type holds every value passed in here: process ids and errno
// values.
Object number(int64_t v) { return Object::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &v)); }

std::string text(const Object& o) {
    char buf[4096] = {};
    CFStringGetCString(static_cast<CFStringRef>(o.get()), buf, sizeof buf, kCFStringEncodingUTF8);
    return buf;
}

// One Echo exists per connection, made by Delegate when it accepts. It holds the connection weakly
// because the connection is given this object as its exported object, and a strong pointer back
// would form a cycle that keeps both alive.
class Echo final : public XPCExportedObject {
public:
    explicit Echo(std::weak_ptr<NSXPCConnection> connection) : connection_(std::move(connection)) {}

    void invoke(const Method& method, Arguments& args, XPCReply reply) override {
        // The branches index and cast args without checking them, relying on the argument lists
        // declared in echoServiceInterface(). A change to a selector's arguments there must be
        // matched here.
        const std::string& s = method.selector;
        if (s == "echo:withReply:") {
            if (reply) reply({args[0]});
        } else if (s == "push:count:withReply:") {
            int64_t count = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(args[1].get()), kCFNumberSInt64Type, &count);
            // If the connection has already gone, the pushes are skipped and only the reply is
            // attempted.
            if (auto connection = connection_.lock()) {
                auto proxy = connection->remoteObjectProxy();
                // All pushes are sent before the reply is called. A count of zero or less sends
                // nothing and still replies.
                for (int64_t i = 0; i < count; ++i) proxy.send("receive:", {args[0]});
            }
            if (reply) reply({});
        } else if (s == "processInfoWithReply:") {
            if (reply) reply({number(::getpid()), number(::getppid())});
        } else if (s == "attempt:withReply:") {
            // Each attempt answers 0 when it worked, else the errno it failed with.
            std::string what = text(args[0]);
            int result = 0;
            if (what.rfind("read:", 0) == 0) {
                // The path starts after the five characters of "read:". errno is taken straight
                // after the open, before close() could change it.
                int fd = ::open(what.c_str() + 5, O_RDONLY | O_CLOEXEC);
                result = fd < 0 ? errno : 0;
                if (fd >= 0) ::close(fd);
            } else if (what.rfind("create:", 0) == 0) {
                // Without O_EXCL an existing writable file also counts as success. The file
                // created here is left in place.
                int fd = ::open(what.c_str() + 7, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                result = fd < 0 ? errno : 0;
                if (fd >= 0) ::close(fd);
            } else if (what == "inet" || what == "unix") {
                // Only the creation of the socket is tried; nothing is bound or connected.
                int fd = ::socket(what == "inet" ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                result = fd < 0 ? errno : 0;
                if (fd >= 0) ::close(fd);
            } else if (what == "io_uring") {
                uint8_t params[120] = {};  // struct io_uring_params
                // syscall() returns -1 and sets errno like the library wrappers, so the result is
                // worked out as in the other branches.
                long fd = ::syscall(SYS_io_uring_setup, 4, params);
                result = fd < 0 ? errno : 0;
                if (fd >= 0) ::close(int(fd));
            } else if (what.rfind("exec:", 0) == 0) {
                // When execv succeeds it replaces this process, so no reply is ever sent; the line
                // after it runs only on failure.
                char* argv[] = {const_cast<char*>(what.c_str() + 5), nullptr};
                ::execv(argv[0], argv);
                result = errno;
            }
            if (reply) reply({number(result)});
        } else if (s == "exit:") {
            int64_t code = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(args[0].get()), kCFNumberSInt64Type, &code);
            // Ends the process at once without a reply, destructors or exit handlers. A waiting
            // parent sees only the low eight bits, so 256 reads as 0.
            std::_Exit(int(code));
        } else if (s == "sleep:") {
            int64_t ms = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(args[0].get()), kCFNumberSInt64Type, &ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }

private:
    std::weak_ptr<NSXPCConnection> connection_;
};

// Like every service, it ends when no connection is left (checked each second here).
class Delegate final : public NSXPCListenerDelegate {
public:
    Delegate() {
        // The first tick comes one second after construction, which is the time a first client has
        // to connect before a count of zero ends the process.
        timer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_global_queue(0, 0));
        dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), NSEC_PER_SEC, 0);
        dispatch_source_set_event_handler(timer_, [this] {
            // As the real service: never between accepting a connection and counting it, and no
            // static destructors under the other threads.
            if (connections_ <= 0)
                NSXPCListener::serviceListener()->whileNotAccepting([this] {
                    // The count is tested again because a connection may have been accepted
                    // between the outer test and this block.
                    if (connections_ <= 0) std::quick_exit(0);
                });
        });
        // Dispatch sources start suspended, so nothing fires until this call, which must follow
        // the setting of the handler.
        dispatch_resume(timer_);
    }

    bool listenerShouldAcceptNewConnection(NSXPCListener&,
                                           const std::shared_ptr<NSXPCConnection>& connection) override {
        // Counted before resume(), so the matching decrement in the invalidation handler cannot
        // come first.
        ++connections_;
        connection->setInvalidationHandler([this] { --connections_; });
        connection->setExportedInterface(echoServiceInterface());
        connection->setExportedObject(std::make_shared<Echo>(connection));
        connection->setRemoteObjectInterface(echoClientInterface());
        // Last, so that messages arrive only once the interfaces and the exported object are in
        // place.
        connection->resume();
        return true;
    }

private:
    std::atomic<long> connections_{0};
    dispatch_source_t timer_;
};

}  // namespace

int main() {
    // This local keeps a strong reference to the delegate, whose timer and invalidation handlers
    // capture a raw this.
    auto delegate = std::make_shared<Delegate>();
    auto listener = NSXPCListener::serviceListener();
    listener->setDelegate(delegate);
    listener->resume();
}
