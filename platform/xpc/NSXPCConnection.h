// One service connection: a stream socket with an exported object (what the peer may call,
// checked against the exported interface), a remote object proxy (what we may call, checked
// against the remote interface), replies that run exactly once, and an invalidation handler.
//
// Threads: each connection has one thread of its own, its serial queue: it reads the frames
// and runs, in arrival order, the calls on the exported object, the reply handlers and, last
// of all, the invalidation handler; one message at a time, so a peer that sends faster than
// its messages run is held back by the socket instead of filling memory. A caller waiting
// for its answer through a synchronous proxy takes over the reading meanwhile (so the answer
// wakes the thread that waits for it, not a thread that would then wake it); the messages
// run in the same order, one at a time, whichever thread reads. Sends may come from any
// thread; each frame is written whole. A resumed connection keeps itself alive until it is
// invalidated (by either side, by the peer going away, or by malformed input, which ends only
// this connection). A host's connection whose service process dies is invalidated too (there
// is no interruption state): a new connection starts a new service process. A service's
// writes wait for a peer that takes none of their bytes at most the send deadline, and frames
// of megabytes go out only from the process's few places for them (LargeReplies.h); a peer
// that does not read is closed rather than served from ever more memory.
#pragma once

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/Frame.h"
#include "platform/xpc/NSXPCInterface.h"
#include "platform/xpc/Object.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kw::xpc {

class NSXPCConnection;

// Answers one incoming call. Calling it again, or after the connection ended, does nothing;
// dropping it without a call sends nothing.
class XPCReply final {
public:
    XPCReply() = default;
    XPCReply(std::weak_ptr<NSXPCConnection> connection, uint64_t id, const Method* method)
        : state_(std::make_shared<State>(std::move(connection), id, method)) {}

    explicit operator bool() const { return state_ != nullptr; }
    void operator()(const Arguments& args) const;

private:
    struct State {
        State(std::weak_ptr<NSXPCConnection> c, uint64_t i, const Method* m)
            : connection(std::move(c)), id(i), method(m) {}
        std::weak_ptr<NSXPCConnection> connection;
        uint64_t id;
        const Method* method;
        std::atomic<bool> used{false};
    };
    std::shared_ptr<State> state_;
};

// What a connection exports. `invoke` runs on the connection's queue with arguments that
// already match the exported interface; `reply` is empty for one-way messages and for a
// reply-taking method sent without a reply block.
class XPCExportedObject {
public:
    virtual ~XPCExportedObject() = default;
    virtual void invoke(const Method& method, Arguments& args, XPCReply reply) = 0;
};

using XPCReplyHandler = std::function<void(Arguments&)>;
using XPCErrorHandler = std::function<void(const Object& error)>;

// Sends messages of the remote interface. A message that the interface does not allow is
// dropped with a line on stderr (a programming error on our side, never sent to the peer).
class XPCRemoteObjectProxy final {
public:
    // False when the message was not sent: the connection is gone, or the message is not in
    // the interface or over its method's size.
    bool send(std::string_view selector, const Arguments& args = {}) const;
    // `reply` runs on the connection's queue when the answer arrives; if the connection ends
    // first, the proxy's error handler runs instead (when there is one). On a synchronous
    // proxy the call returns only once one of them ran (true), or at its timeout (false; one
    // of them still runs later), and the calling thread itself reads the answer meanwhile,
    // with the messages the peer sends before it, in order.
    bool call(std::string_view selector, const Arguments& args, XPCReplyHandler reply) const;

private:
    friend class NSXPCConnection;
    std::weak_ptr<NSXPCConnection> connection_;
    XPCErrorHandler errorHandler_;
    bool synchronous_ = false;
    std::chrono::milliseconds timeout_{0};
};

class NSXPCConnection final : public std::enable_shared_from_this<NSXPCConnection> {
public:
    // A connection to the service `name`, started on demand by this process's supervisor.
    static std::shared_ptr<NSXPCConnection> initWithServiceName(const std::string& name);
    // A connection over an accepted socket (the listener's side); takes the descriptor.
    static std::shared_ptr<NSXPCConnection> initWithAcceptedSocket(int fd, const std::string& serviceName);

    ~NSXPCConnection();

    void setExportedInterface(std::shared_ptr<const NSXPCInterface> interface);
    void setExportedObject(std::shared_ptr<XPCExportedObject> object);
    std::shared_ptr<XPCExportedObject> exportedObject() const;
    void setRemoteObjectInterface(std::shared_ptr<const NSXPCInterface> interface);
    XPCRemoteObjectProxy remoteObjectProxy();
    XPCRemoteObjectProxy remoteObjectProxyWithErrorHandler(XPCErrorHandler handler);
    // Calls through this proxy wait for their answer (see XPCRemoteObjectProxy::call). Not
    // for handlers of this same connection: their answer could only be read after they return.
    XPCRemoteObjectProxy synchronousRemoteObjectProxyWithErrorHandler(
        XPCErrorHandler handler, std::chrono::milliseconds timeout = std::chrono::hours(24 * 365));
    void setInvalidationHandler(std::function<void()> handler);

    void resume();
    void invalidate();

    // For a service's handler stuck in work that takes too long, called from another thread
    // while it runs: the connection goes on without it. `first` (an answer for the stuck
    // message, say) and then the messages after it run, and reading goes on, on a new thread;
    // the stuck handler finishes alone, and whatever it sends from then on is dropped. False
    // when no handler of this connection's reader runs (nothing changes then) or on a host's side.
    bool continueWithoutRunningHandler(std::function<void()> first);

    const std::string& serviceName() const { return serviceName_; }
    // The peer's credentials as the kernel gave them when the socket was connected.
    pid_t processIdentifier() const { return peerPid_; }
    uid_t effectiveUserIdentifier() const { return peerUid_; }

private:
    friend class XPCRemoteObjectProxy;
    friend class XPCReply;
    enum class Side { client, service };

    NSXPCConnection(Side side, std::string serviceName);
    void readLoop();
    // The service's side of readLoop: reads and runs messages until the end, on whichever
    // thread holds the connection's current reader generation.
    void serve();
    void endReading(bool hasRole);
    std::shared_ptr<std::mutex> execMutex();
    // Decodes one frame; what it delivers is appended to `batch`, run when the burst is read.
    bool handleFrame(Frame& frame, std::vector<std::function<void()>>& batch);
    void finish();
    // Sends `frame`, encoded after room for its header (Encoder(kFrameHeaderSize)).
    bool write(uint8_t type, uint64_t id, std::vector<uint8_t>& frame);
    // Runs `send` with the pacing this side's writes take (none on a host's side).
    bool sendPaced(const std::function<bool(const SendPacing*)>& send);
    // Runs delivered blocks, one at a time; what they send meanwhile goes out in one write, up
    // to each answer, which leaves before the next block runs.
    // False when the running handler was given up (the rest is another thread's).
    bool runBatch(std::vector<std::function<void()>>& blocks);
    void flushCork();
    struct SyncCall;
    bool callSync(const Method& method, const Arguments& args, XPCReplyHandler reply, XPCErrorHandler onError,
                  std::chrono::milliseconds timeout);
    enum class ReaderWait { role, kicked, ended };
    // The host's connection thread: waits (parked while synchronous calls go on) until bytes
    // come and takes the reading role, or returns when kicked or the stream ended.
    ReaderWait waitForBytes();
    // The reading role's holder reads frames and runs them until `done` (or, for the
    // connection's own thread, while whole frames are buffered); false when the stream ended
    // or went bad.
    bool readFrames(const std::atomic<bool>* done, std::chrono::steady_clock::time_point deadline);
    // False when the message could not go out (a reply-taking one then gets its error handler).
    bool sendMessage(const Method& method, const Arguments& args, XPCReplyHandler reply, XPCErrorHandler onError);
    void sendReply(uint64_t id, const Method& method, const Arguments& args);

    const Side side_;
    const std::string serviceName_;
    dispatch_queue_t queue_;  // for endings when no reader runs (never resumed, no socket)
    int fd_ = -1;
    std::atomic<pid_t> peerPid_{0};
    std::atomic<uid_t> peerUid_{uid_t(-1)};

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<const NSXPCInterface> exportedInterface_;
    std::shared_ptr<const NSXPCInterface> remoteInterface_;
    std::shared_ptr<XPCExportedObject> exportedObject_;
    std::function<void()> invalidationHandler_;
    struct Pending {
        const Method* method;
        XPCReplyHandler reply;
        XPCErrorHandler onError;
    };
    std::map<uint64_t, Pending> pending_;
    uint64_t nextId_ = 1;
    bool resumed_ = false;
    bool finished_ = false;
    bool helloSeen_ = false;

    // The reading role: whoever reads and runs frames holds it, the connection's thread or a
    // caller waiting for its answer. On a host's side the connection's thread waits for bytes
    // without it; on the service's side it keeps it.
    std::mutex readMutex_;
    std::condition_variable readTurn_;
    bool readRoleTaken_ = true;  // guarded by readMutex_
    bool readEnded_ = false;     // guarded by readMutex_
    // While synchronous callers come and go, the host's connection thread stays off the
    // socket (parked on readerPark_), so that an answer wakes only the caller waiting for it.
    int syncCallers_ = 0;                                  // guarded by readMutex_
    std::chrono::steady_clock::time_point lastSyncEnd_{};  // guarded by readMutex_
    bool readerPolling_ = false;                           // guarded by readMutex_
    std::condition_variable readerPark_;
    int kickFd_ = -1;                           // an eventfd that gets the connection's thread out of its poll
    std::unique_ptr<FrameReader> frameReader_;  // the role's holder only
    Frame frame_;                               // the role's holder only (its buffer is reused)
    std::vector<std::function<void()>> batch_;  // the role's holder only
    // Held while handlers run: one at a time, whichever thread runs them. A new one when a
    // handler is given up (its thread keeps the old one until it leaves).
    std::shared_ptr<std::mutex> execMutex_ = std::make_shared<std::mutex>();  // guarded by batchMutex_
    // The hand-over of a service connection's reading when a handler is given up.
    static constexpr size_t kNoBlock = size_t(-1);
    std::mutex batchMutex_;
    size_t runningBlock_ = kNoBlock;             // guarded by batchMutex_: the reader's running handler in batch_
    std::atomic<uint64_t> readerGeneration_{0};  // changed under batchMutex_
    std::mutex writeMutex_;                      // one whole frame at a time; also guards closing fd_
    std::vector<std::vector<uint8_t>> cork_;     // frames sent by the blocks of a batch; the batch's thread only
    size_t corkedBytes_ = 0;                     // their bytes
    bool corkedReply_ = false;                   // whether an answer is among them
    std::atomic<bool> invalidated_{false};
    // The largest message and reply bodies the interfaces allow; longer frames are refused
    // from their header, before any room is reserved for them.
    std::atomic<uint32_t> messageLimit_{0};
    std::atomic<uint32_t> replyLimit_{0};
};

}  // namespace kw::xpc
