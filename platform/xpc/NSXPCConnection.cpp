#include "platform/xpc/NSXPCConnection.h"

#include "platform/xpc/Codec.h"
#include "platform/xpc/Frame.h"
#include "platform/xpc/LargeReplies.h"
#include "platform/xpc/ServiceSupervisor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kw::xpc {
namespace {

// The connection whose batch runs on this thread: its small frames are held and written
// together when the batch ends (a request's pushes and answer leave in one write).
thread_local NSXPCConnection* tCorked = nullptr;

// The connection whose handlers run on this thread (holding its execution lock), or null: a
// synchronous call from one of them could only be answered after it returns.
thread_local NSXPCConnection* tRunning = nullptr;
struct RunningHandlersOf {
    explicit RunningHandlersOf(NSXPCConnection* connection) : outer(tRunning) { tRunning = connection; }
    ~RunningHandlersOf() { tRunning = outer; }
    NSXPCConnection* outer;
};
// The reader generation this thread serves of its service connection: a thread whose handler
// was given up finds a newer generation at the connection and leaves.
thread_local uint64_t tReaderGeneration = 0;
constexpr size_t kMaxCorked = 256 * 1024;
constexpr size_t kMaxKeptFrame = 64 * 1024;

// How long the host's connection thread stays off the socket after a synchronous call: calls
// that follow each other closely never share their answers' wake-ups with it. Messages that
// come outside a call wait at most this long.
constexpr auto kSyncLinger = std::chrono::milliseconds(1);

// The error pending replies get when their connection ends first.
Object invalidationError() {
    Object domain =
        Object::adopt(CFStringCreateWithCString(kCFAllocatorDefault, "NSCocoaErrorDomain", kCFStringEncodingUTF8));
    return Object::adopt(CFErrorCreate(kCFAllocatorDefault, static_cast<CFStringRef>(domain.get()), 4099, nullptr));
}

void complain(const char* what, std::string_view selector) {
    std::fprintf(stderr, "kwxpc: %s: %.*s\n", what, int(selector.size()), selector.data());
}

// The kernel-checked credentials of whoever wrote the first bytes waiting on `fd`; false
// when the stream ended first (`ended` set) or no credentials came.
bool peekSenderCredentials(int fd, ucred& creds, bool& ended) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r;
    do r = ::recvmsg(fd, &msg, MSG_PEEK);
    while (r < 0 && errno == EINTR);
    ended = r <= 0;
    if (r != 1) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            std::memcpy(&creds, CMSG_DATA(c), sizeof creds);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- replies and proxies ---------------------------------------------------------------------

void XPCReply::operator()(const Arguments& args) const {
    if (!state_ || state_->used.exchange(true)) return;
    if (auto connection = state_->connection.lock()) connection->sendReply(state_->id, *state_->method, args);
}

bool XPCRemoteObjectProxy::send(std::string_view selector, const Arguments& args) const {
    auto connection = connection_.lock();
    if (!connection) return false;
    std::shared_ptr<const NSXPCInterface> interface;
    {
        std::lock_guard lock(connection->mutex_);
        interface = connection->remoteInterface_;
    }
    const Method* method = interface ? interface->method(selector) : nullptr;
    if (!method) {
        complain("not in the remote interface", selector);
        return false;
    }
    return connection->sendMessage(*method, args, nullptr, nullptr);
}

bool XPCRemoteObjectProxy::call(std::string_view selector, const Arguments& args, XPCReplyHandler reply) const {
    auto connection = connection_.lock();
    if (!connection) return false;
    std::shared_ptr<const NSXPCInterface> interface;
    {
        std::lock_guard lock(connection->mutex_);
        interface = connection->remoteInterface_;
    }
    const Method* method = interface ? interface->method(selector) : nullptr;
    if (!method || !method->answers) {
        complain("no such answering method in the remote interface", selector);
        return false;
    }
    if (!reply) reply = [](Arguments&) {};
    if (synchronous_) return connection->callSync(*method, args, std::move(reply), errorHandler_, timeout_);
    connection->sendMessage(*method, args, std::move(reply), errorHandler_);
    return false;
}

// ---- the connection -----------------------------------------------------------------------------

NSXPCConnection::NSXPCConnection(Side side, std::string serviceName)
    : side_(side),
      serviceName_(std::move(serviceName)),
      queue_(dispatch_queue_create(("kwxpc." + serviceName_).c_str(), DISPATCH_QUEUE_SERIAL)) {}

NSXPCConnection::~NSXPCConnection() {
    if (fd_ >= 0) ::close(fd_);
    if (kickFd_ >= 0) ::close(kickFd_);
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::initWithServiceName(const std::string& name) {
    if (name.empty()) return nullptr;
    return std::shared_ptr<NSXPCConnection>(new NSXPCConnection(Side::client, name));
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::initWithAcceptedSocket(int fd, const std::string& serviceName) {
    auto connection = std::shared_ptr<NSXPCConnection>(new NSXPCConnection(Side::service, serviceName));
    connection->fd_ = fd;
    ucred creds{};
    socklen_t len = sizeof creds;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &creds, &len) == 0) {
        connection->peerPid_ = creds.pid;
        connection->peerUid_ = creds.uid;
    }
    return connection;
}

void NSXPCConnection::setExportedInterface(std::shared_ptr<const NSXPCInterface> interface) {
    std::lock_guard lock(mutex_);
    // The peer's messages can be no larger than the largest this side takes.
    messageLimit_ = interface ? interface->maxMessageBytes() : 0;
    exportedInterface_ = std::move(interface);
}

void NSXPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
    std::lock_guard lock(mutex_);
    if (!finished_) exportedObject_ = std::move(object);
}

std::shared_ptr<XPCExportedObject> NSXPCConnection::exportedObject() const {
    std::lock_guard lock(mutex_);
    return exportedObject_;
}

void NSXPCConnection::setRemoteObjectInterface(std::shared_ptr<const NSXPCInterface> interface) {
    std::lock_guard lock(mutex_);
    replyLimit_ = interface ? interface->maxReplyBytes() : 0;
    remoteInterface_ = std::move(interface);
}

XPCRemoteObjectProxy NSXPCConnection::remoteObjectProxy() {
    XPCRemoteObjectProxy proxy;
    proxy.connection_ = weak_from_this();
    return proxy;
}

XPCRemoteObjectProxy NSXPCConnection::remoteObjectProxyWithErrorHandler(XPCErrorHandler handler) {
    XPCRemoteObjectProxy proxy = remoteObjectProxy();
    proxy.errorHandler_ = std::move(handler);
    return proxy;
}

XPCRemoteObjectProxy NSXPCConnection::synchronousRemoteObjectProxyWithErrorHandler(XPCErrorHandler handler,
                                                                                   std::chrono::milliseconds timeout) {
    XPCRemoteObjectProxy proxy = remoteObjectProxyWithErrorHandler(std::move(handler));
    proxy.synchronous_ = true;
    proxy.timeout_ = timeout;
    return proxy;
}

void NSXPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (!finished_) invalidationHandler_ = std::move(handler);
}

void NSXPCConnection::resume() {
    std::string exportedName;
    {
        std::lock_guard lock(mutex_);
        if (resumed_ || finished_) return;
        resumed_ = true;
        if (exportedInterface_) exportedName = exportedInterface_->name();
    }
    auto self = shared_from_this();
    if (side_ == Side::client) {
        auto supervisor = ServiceSupervisor::forService(serviceName_);
        // The socket carries the sender's credentials, so the service's first bytes tell
        // (kernel-checked) which process answers.
        int fd = supervisor ? supervisor->connectSocket() : -1;
        kickFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::lock_guard lock(writeMutex_);
        fd_ = fd;
    }
    if (fd_ < 0 || invalidated_) {
        dispatch_async(queue_, [self] { self->finish(); });
        return;
    }
    Encoder hello(kFrameHeaderSize);
    hello.u16(kWireVersion);
    hello.str(serviceName_);
    hello.str(exportedName);
    write(uint8_t(FrameType::hello), 0, hello.buffer());
    frameReader_ = std::make_unique<FrameReader>(fd_);
    std::thread([self] { self->readLoop(); }).detach();
}

void NSXPCConnection::invalidate() {
    if (invalidated_.exchange(true)) return;
    bool reading;
    {
        std::lock_guard lock(mutex_);
        reading = resumed_;
    }
    std::lock_guard lock(writeMutex_);
    if (reading && fd_ >= 0) {
        // Whoever reads sees the end; the invalidation follows what already runs.
        ::shutdown(fd_, SHUT_RDWR);
    } else {
        auto self = shared_from_this();
        dispatch_async(queue_, [self] { self->finish(); });
    }
}

void NSXPCConnection::readLoop() {
    bool ok = true;
    bool ended = false;
    if (side_ == Side::service) return serve();
    ucred creds{};
    // The service must be a process of our own user.
    ok = peekSenderCredentials(fd_, creds, ended) && creds.uid == ::geteuid();
    if (ok) {
        peerPid_ = creds.pid;
        peerUid_ = creds.uid;
    }
    auto self = shared_from_this();
    bool hasRole = true;  // from the start, for the peer check above
    while (ok && !ended) {
        if (!hasRole) {
            ReaderWait w = waitForBytes();
            if (w == ReaderWait::ended) break;
            if (w == ReaderWait::kicked) continue;
            hasRole = true;
        }
        // What woke us may have been read by a caller meanwhile.
        pollfd p{fd_, POLLIN, 0};
        if (frameReader_->hasBufferedFrame() || ::poll(&p, 1, 0) > 0) ok = readFrames(nullptr, {});
        if (ok) {
            {
                std::lock_guard lock(readMutex_);
                readRoleTaken_ = hasRole = false;
            }
            readTurn_.notify_all();
        }
    }
    endReading(hasRole);
}

void NSXPCConnection::serve() {
    // Nobody on this side waits for answers: read on, holding the role.
    auto self = shared_from_this();
    while (readFrames(nullptr, {})) {
    }
    // A thread whose handler was given up leaves everything to the thread that took over.
    if (readerGeneration_.load() != tReaderGeneration) return;
    endReading(true);
}

void NSXPCConnection::endReading(bool hasRole) {
    {
        // Nobody reads after the end: the role stays taken.
        std::unique_lock lock(readMutex_);
        if (!hasRole) readTurn_.wait(lock, [&] { return !readRoleTaken_; });
        readRoleTaken_ = true;
        readEnded_ = true;
    }
    readTurn_.notify_all();
    {
        std::lock_guard lock(writeMutex_);
        ::shutdown(fd_, SHUT_RDWR);
    }
    finish();
}

bool NSXPCConnection::continueWithoutRunningHandler(std::function<void()> first) {
    if (side_ != Side::service) return false;
    std::vector<std::function<void()>> rest;
    uint64_t generation;
    {
        std::lock_guard lock(batchMutex_);
        if (runningBlock_ == kNoBlock) return false;
        // The running thread checks the generation under this lock before it touches the
        // batch again, so from here the batch, the cork and the reader are the new thread's.
        generation = readerGeneration_.load() + 1;
        readerGeneration_.store(generation);
        if (first) rest.push_back(std::move(first));
        for (size_t i = runningBlock_ + 1; i < batch_.size(); ++i) rest.push_back(std::move(batch_[i]));
        batch_.clear();
        runningBlock_ = kNoBlock;
        // The given-up thread keeps the lock it holds while its handler runs.
        execMutex_ = std::make_shared<std::mutex>();
    }
    std::thread([self = shared_from_this(), rest = std::move(rest), generation]() mutable {
        tReaderGeneration = generation;
        // The new reader's batch, so that a handler in it can be given up in turn.
        self->batch_ = std::move(rest);
        if (!self->runBatch(self->batch_)) return;
        self->serve();
    }).detach();
    return true;
}

std::shared_ptr<std::mutex> NSXPCConnection::execMutex() {
    std::lock_guard lock(batchMutex_);
    return execMutex_;
}

NSXPCConnection::ReaderWait NSXPCConnection::waitForBytes() {
    {
        // Synchronous callers read their own answers: stay off the socket while they come and go.
        std::unique_lock lock(readMutex_);
        for (;;) {
            if (readEnded_) return ReaderWait::ended;
            auto now = std::chrono::steady_clock::now();
            if (syncCallers_ == 0 && now - lastSyncEnd_ >= kSyncLinger) break;
            readerPark_.wait_until(lock, syncCallers_ ? now + kSyncLinger : lastSyncEnd_ + kSyncLinger);
        }
        readerPolling_ = true;
    }
    // Wait for bytes without the reading role, so that a caller waiting for its answer can
    // read it meanwhile; then take the role once that caller is done.
    pollfd p[2] = {{fd_, POLLIN, 0}, {kickFd_, POLLIN, 0}};
    int n = ::poll(p, kickFd_ >= 0 ? 2 : 1, -1);
    bool kicked = kickFd_ >= 0 && (p[1].revents & POLLIN);
    if (kicked) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(kickFd_, &count, sizeof count);
    }
    std::unique_lock lock(readMutex_);
    readerPolling_ = false;
    if (n < 0 && errno != EINTR) return ReaderWait::ended;
    if (n <= 0 || (kicked && !p[0].revents)) return ReaderWait::kicked;
    readTurn_.wait(lock, [&] { return !readRoleTaken_ || readEnded_; });
    if (readEnded_) return ReaderWait::ended;
    readRoleTaken_ = true;
    return ReaderWait::role;
}

bool NSXPCConnection::readFrames(const std::atomic<bool>* done, std::chrono::steady_clock::time_point deadline) {
    // Frames that arrived together run as one block, on the thread that read them: messages
    // run in order with no hand-over to another thread per message (waking another thread
    // costs about as much as reading a small file).
    do {
        if (done && !frameReader_->hasBufferedFrame()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            int n = left.count() <= 0 ? 0 : ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;  // the caller's time is up; the stream goes on
        }
        ReadResult r =
            frameReader_->next(frame_, FrameLimits{kMaxHelloBody, messageLimit_.load(std::memory_order_relaxed),
                                                   replyLimit_.load(std::memory_order_relaxed)});
        bool ok = r == ReadResult::frame && handleFrame(frame_, batch_);
        // A large frame's body (a picture) is not kept for the small ones after it.
        if (frame_.body.capacity() > kMaxKeptFrame) std::vector<uint8_t>().swap(frame_.body);
        // A thread whose handler was given up touches nothing of the connection after it.
        if (!batch_.empty() && (!ok || !frameReader_->hasBufferedFrame()) && !runBatch(batch_)) return false;
        if (r == ReadResult::closed) return false;
        if (!ok) {
            if (!invalidated_)
                std::fprintf(stderr, "kwxpc: malformed input on a connection to %s, closing it\n",
                             serviceName_.c_str());
            return false;
        }
    } while (done ? !done->load(std::memory_order_acquire) : frameReader_->hasBufferedFrame());
    return true;
}

struct NSXPCConnection::SyncCall {
    std::atomic<bool> done{false};
};

bool NSXPCConnection::callSync(const Method& method, const Arguments& args, XPCReplyHandler reply,
                               XPCErrorHandler onError, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto call = std::make_shared<SyncCall>();
    std::weak_ptr<NSXPCConnection> weak = weak_from_this();
    auto finished = [weak, call] {
        auto self = weak.lock();
        if (!self) return call->done.store(true);
        {
            std::lock_guard lock(self->readMutex_);
            call->done = true;
        }
        self->readTurn_.notify_all();
    };
    if (tRunning == this) {
        // Its answer could only be read once this handler returns.
        complain("a synchronous call from a handler of its own connection, sent without waiting", method.selector);
        sendMessage(method, args, std::move(reply), std::move(onError));
        return false;
    }
    bool kick;
    {
        std::lock_guard lock(readMutex_);
        ++syncCallers_;
        kick = readerPolling_;
    }
    // Off the socket before the answer can come: only this thread is to wake for it.
    if (kick) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(kickFd_, &one, sizeof one);
    }
    sendMessage(
        method, args,
        [reply = std::move(reply), finished](Arguments& a) {
            reply(a);
            finished();
        },
        [onError = std::move(onError), finished](const Object& error) {
            if (onError) onError(error);
            finished();
        });
    std::unique_lock lock(readMutex_);
    for (;;) {
        if (!readTurn_.wait_until(lock, deadline, [&] { return call->done || (!readEnded_ && !readRoleTaken_); }))
            break;
        if (call->done) break;
        // The role is free: read until the answer (or the end) comes.
        readRoleTaken_ = true;
        lock.unlock();
        bool going = readFrames(&call->done, deadline);
        if (!going) {
            std::lock_guard writeLock(writeMutex_);
            ::shutdown(fd_, SHUT_RDWR);
        }
        lock.lock();
        readRoleTaken_ = false;
        if (!going) readEnded_ = true;  // the connection's own thread ends it
        readTurn_.notify_all();
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    bool done = call->done;
    --syncCallers_;
    lastSyncEnd_ = std::chrono::steady_clock::now();
    bool ended = readEnded_;
    lock.unlock();
    readTurn_.notify_all();
    if (ended) readerPark_.notify_all();
    return done;
}

bool NSXPCConnection::handleFrame(Frame& frame, std::vector<std::function<void()>>& batch) {
    Decoder in(frame.body);
    if (!helloSeen_) {
        uint16_t version;
        std::string service, interface;
        if (frame.type != FrameType::hello || !in.u16(version) || version != kWireVersion || !in.str(service) ||
            !in.str(interface) || !in.atEnd() || service != serviceName_)
            return false;
        helloSeen_ = true;
        return true;
    }
    auto self = shared_from_this();
    switch (frame.type) {
    case FrameType::send:
    case FrameType::call: {
        std::string_view selector;
        if (!in.str(selector)) return false;
        std::shared_ptr<const NSXPCInterface> interface;
        {
            std::lock_guard lock(mutex_);
            interface = exportedInterface_;
        }
        const Method* method = interface ? interface->method(selector) : nullptr;
        if (!method || (frame.type == FrameType::call && !method->answers) || frame.body.size() > method->maxBytes)
            return false;
        Arguments args;
        if (!in.arguments(method->arguments, args) || !in.atEnd()) return false;
        XPCReply reply;
        if (frame.type == FrameType::call) reply = XPCReply(self, frame.id, method);
        batch.emplace_back([self, interface, method, args = std::move(args), reply]() mutable {
            if (auto object = self->exportedObject()) object->invoke(*method, args, reply);
        });
        return true;
    }
    case FrameType::reply: {
        Pending pending;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(frame.id);
            if (it == pending_.end()) return false;
            pending = std::move(it->second);
            pending_.erase(it);
        }
        Arguments args;
        if (frame.body.size() > pending.method->maxReplyBytes || !in.arguments(pending.method->reply, args) ||
            !in.atEnd())
            return false;
        batch.emplace_back([reply = std::move(pending.reply), args = std::move(args)]() mutable { reply(args); });
        return true;
    }
    default: return false;
    }
}

void NSXPCConnection::finish() {
    auto execLock = execMutex();
    std::lock_guard exec(*execLock);
    RunningHandlersOf running(this);
    std::function<void()> handler;
    std::map<uint64_t, Pending> pending;
    std::shared_ptr<XPCExportedObject> object;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        handler = std::move(invalidationHandler_);
        pending = std::move(pending_);
        object = std::move(exportedObject_);
    }
    invalidated_ = true;
    {
        std::lock_guard lock(writeMutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    if (!pending.empty()) {
        Object error = invalidationError();
        for (auto& [id, p] : pending)
            if (p.onError) p.onError(error);
    }
    if (handler) handler();
    // The exported object lives exactly as long as its connection.
    object.reset();
}

bool NSXPCConnection::runBatch(std::vector<std::function<void()>>& blocks) {
    auto execLock = execMutex();
    std::lock_guard exec(*execLock);
    RunningHandlersOf running(this);
    NSXPCConnection* outer = tCorked;
    tCorked = this;
    bool mine = true;
    for (size_t i = 0;; ++i) {
        // An answer leaves before the next message runs: a peer with requests in flight gets
        // each one as soon as it is made, not once the whole burst has run.
        if (corkedReply_) {
            {
                std::lock_guard lock(batchMutex_);
                mine = readerGeneration_.load() == tReaderGeneration;
                runningBlock_ = kNoBlock;
            }
            if (!mine) break;
            flushCork();
        }
        std::function<void()> block;
        {
            std::lock_guard lock(batchMutex_);
            if (readerGeneration_.load() != tReaderGeneration) {
                mine = false;  // given up: the rest of the batch is another thread's
                break;
            }
            if (i >= blocks.size()) {
                runningBlock_ = kNoBlock;
                break;
            }
            block = std::move(blocks[i]);
            // Only the reader's own batch can be handed over.
            runningBlock_ = &blocks == &batch_ ? i : kNoBlock;
        }
        block();
    }
    tCorked = outer;
    if (!mine) return false;
    blocks.clear();
    flushCork();
    return true;
}

bool NSXPCConnection::sendPaced(const std::function<bool(const SendPacing*)>& send) {
    // A service does not wait for ever on a peer that takes none of its replies: past the send
    // deadline without progress, or once its large reply's place is taken from it, the
    // connection closes, and what it held goes with it.
    if (side_ != Side::service) return send(nullptr);
    LargeReplyPlace* place = LargeReplyPlace::current();
    SendPacing pacing{sendDeadline(), [place] { return place && place->evicted(); },
                      [place] {
                          if (place) place->progress();
                      }};
    if (place) place->startSending();
    bool sent = send(&pacing);
    if (place) place->stopSending();
    return sent;
}

void NSXPCConnection::flushCork() {
    if (cork_.empty()) return;
    std::lock_guard lock(writeMutex_);
    if (fd_ >= 0 && !sendPaced([&](const SendPacing* p) { return writeBuffers(fd_, cork_, p); }))
        ::shutdown(fd_, SHUT_RDWR);
    cork_.clear();
    corkedBytes_ = 0;
    corkedReply_ = false;
}

bool NSXPCConnection::write(uint8_t type, uint64_t id, std::vector<uint8_t>& frame) {
    // A handler that was given up speaks no more: its connection has gone on without it.
    if (tRunning == this && side_ == Side::service && readerGeneration_.load() != tReaderGeneration) return false;
    if (!sealFrame(frame, FrameType(type), id)) return false;
    if (tCorked == this) {
        // Held as it is, and written with the others in one call: no frame is copied.
        if (corkedBytes_ + frame.size() < kMaxCorked) {
            corkedBytes_ += frame.size();
            corkedReply_ |= FrameType(type) == FrameType::reply;
            cork_.push_back(std::move(frame));
            return true;
        }
        flushCork();  // a large frame: what is held goes first
    }
    // A frame of megabytes goes out from one of the few places for them (this thread's own,
    // when its request took one before it read the file).
    std::unique_ptr<LargeReplyPlace> place;
    if (side_ == Side::service && frame.size() - kFrameHeaderSize > kLargeReplyBytes && !LargeReplyPlace::current()) {
        place = LargeReplyPlace::take(std::chrono::steady_clock::now() + sendDeadline());
        if (!place) {
            std::lock_guard lock(writeMutex_);
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
            return false;
        }
    }
    std::lock_guard lock(writeMutex_);
    if (fd_ < 0) return false;
    if (!sendPaced([&](const SendPacing* p) { return writeBytes(fd_, frame.data(), frame.size(), p); })) {
        // The peer is gone or does not read: end reading too, so the invalidation follows.
        ::shutdown(fd_, SHUT_RDWR);
        return false;
    }
    return true;
}

bool NSXPCConnection::sendMessage(const Method& method, const Arguments& args, XPCReplyHandler reply,
                                  XPCErrorHandler onError) {
    // A message that cannot go fails its reply at once, as an ended connection would.
    auto fail = [&](const char* why) {
        if (why) complain(why, method.selector);
        if (reply && onError)
            dispatch_async(queue_, [self = shared_from_this(), onError] {
                auto execLock = self->execMutex();
                std::lock_guard exec(*execLock);
                RunningHandlersOf running(self.get());
                onError(invalidationError());
            });
        return false;
    };
    if (!argumentsMatch(method.arguments, args)) return fail("arguments do not match");
    Encoder out(kFrameHeaderSize);
    out.str(method.selector);
    if (!out.arguments(args)) return fail("a value cannot be sent");
    // The peer refuses a message over the method's size (it ends the connection for it).
    if (out.buffer().size() - kFrameHeaderSize > method.maxBytes) return fail("message too large, dropped");
    uint64_t id = 0;
    const bool answers = bool(reply);
    if (answers) {
        std::lock_guard lock(mutex_);
        if (finished_) return fail(nullptr);
        id = nextId_++;
        pending_.emplace(id, Pending{&method, std::move(reply), std::move(onError)});
    }
    return write(uint8_t(answers ? FrameType::call : FrameType::send), id, out.buffer());
}

void NSXPCConnection::sendReply(uint64_t id, const Method& method, const Arguments& args) {
    if (!argumentsMatch(method.reply, args)) return complain("reply does not match", method.selector);
    Encoder out(kFrameHeaderSize);
    if (!out.arguments(args)) return complain("a reply value cannot be sent", method.selector);
    if (out.buffer().size() - kFrameHeaderSize > method.maxReplyBytes)
        return complain("reply too large, dropped", method.selector);
    write(uint8_t(FrameType::reply), id, out.buffer());
}

}  // namespace kw::xpc
