#include "platform/xpc/NSXPCListener.h"

#include <atomic>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::xpc {
namespace {

constexpr int kNotAService = 78;

int listeningSocketFromEnvironment() {
    const char* env = std::getenv("KWXPC_LISTEN_FD");
    if (!env || !*env) return -1;
    char* end = nullptr;
    long fd = std::strtol(env, &end, 10);
    if (*end || fd < 0 || fd > 1024) return -1;
    int accepting = 0, domain = 0;
    socklen_t len = sizeof accepting;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) return -1;
    len = sizeof domain;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return -1;
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return int(fd);
}

// Landlock and seccomp bind the calling thread and the threads it starts later, not threads
// that already run: the sandbox goes on before main, while the process has one thread, in
// every process started as a service.
SandboxReport& sandboxOnce() {
    static SandboxReport report = [] {
        SandboxReport r = applySandbox(sandboxReadRootsFromEnvironment());
        if (!r.failure.empty()) std::fprintf(stderr, "service sandbox: %s\n", r.failure.c_str());
        return r;
    }();
    return report;
}

[[gnu::constructor]] void sandboxServiceProcess() {
    if (const char* fd = std::getenv("KWXPC_LISTEN_FD"); fd && *fd) sandboxOnce();
}

}  // namespace

namespace {
std::atomic<NSXPCListener*> gServiceListener{nullptr};
}

std::shared_ptr<NSXPCListener> NSXPCListener::existingServiceListener() {
    NSXPCListener* listener = gServiceListener.load();
    return listener ? serviceListener() : nullptr;
}

std::shared_ptr<NSXPCListener> NSXPCListener::serviceListener() {
    static std::shared_ptr<NSXPCListener> listener = [] {
        int fd = listeningSocketFromEnvironment();
        const char* name = std::getenv("KWXPC_SERVICE_NAME");
        if (fd < 0 || !name || !*name) {
            std::fprintf(stderr, "This program is a service; it is started by its host on demand.\n");
            std::exit(kNotAService);
        }
        ::unsetenv("KWXPC_LISTEN_FD");
        auto made = std::shared_ptr<NSXPCListener>(new NSXPCListener(fd, name));
        gServiceListener = made.get();
        return made;
    }();
    return listener;
}

void NSXPCListener::resume() {
    // A client that goes away while values are pushed to it must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    sandbox_ = sandboxOnce();
    if (const char* require = std::getenv("KWXPC_REQUIRE_SANDBOX");
        require && *require == '1' && (!sandbox_.failure.empty() || !sandbox_.landlockABI)) {
        std::fprintf(stderr, "%s: the sandbox is required and not complete\n", serviceName_.c_str());
        std::exit(kNotAService);
    }
    const uid_t self = ::geteuid();
    for (;;) {
        // Wait outside the lock; from taking a connection to handing it over, under it. Only
        // this process accepts while it runs, so a readable socket does not block accept.
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) continue;
        std::lock_guard accepting(acceptMutex_);
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                ::poll(nullptr, 0, 50);  // out of resources: let connections close, then go on
            }
            continue;
        }
        ucred creds{};
        socklen_t len = sizeof creds;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &creds, &len) != 0 || creds.uid != self) {
            ::close(fd);
            continue;
        }
        auto connection = NSXPCConnection::initWithAcceptedSocket(fd, serviceName_);
        auto delegate = delegate_.lock();
        if (!delegate || !delegate->listenerShouldAcceptNewConnection(*this, connection)) connection->invalidate();
    }
}

void NSXPCListener::whileNotAccepting(const std::function<void()>& block) {
    std::lock_guard accepting(acceptMutex_);
    block();
}

}  // namespace kw::xpc
