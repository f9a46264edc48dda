// Connections to a real service process (the echo service), started on demand by this host.
#include "platform/xpc/Frame.h"
#include "platform/xpc/NSXPCConnection.h"
#include "platform/xpc/ServiceSupervisor.h"
#include "tests/platform/xpc/echo_protocol.h"
#include "tests/platform/xpc/value_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kw::xpc;
using namespace kw::xpc::testing;
using namespace std::chrono_literals;

namespace {

// Records what the service pushes to the client's exported object.
class Receiver final : public XPCExportedObject {
public:
    void invoke(const Method&, Arguments& args, XPCReply) override {
        // The connection calls this from its own side while a test thread may be reading the list,
        // so both sides take this mutex.
        std::lock_guard lock(mutex);
        // Only the first argument is recorded, and the reply parameter stays unused because a push
        // expects no answer.
        received.push_back(args[0]);
    }
    std::mutex mutex;
    std::vector<Object> received;
};

// The outcome of one call: the reply's arguments, or the error that ended it.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    // These are counters and not flags, so a handler that wrongly runs twice shows up as 2 where
    // the tests expect 1.
    int replies = 0;
    int errors = 0;
    Arguments args;
    // How many pushes the receiver already held at the moment the reply handler ran; the ordering
    // tests compare it with the number of pushes they asked for.
    size_t receivedAtReply = 0;

    // Returns false on timeout. The predicate is checked before sleeping, so an outcome recorded
    // before the wait began is not missed. It returns at the first reply or error, so a test
    // looking for a second one has to allow extra time itself.
    bool wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return replies + errors > 0; });
    }
};

struct Client {
    std::shared_ptr<NSXPCConnection> connection;
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    // Shared with the invalidation handler, which holds its own reference and can therefore still
    // count after this Client has been destroyed.
    std::shared_ptr<std::atomic<int>> invalidations = std::make_shared<std::atomic<int>>(0);

    Client() {
        // Interfaces, exported object and handler are all set before resume(), so the connection
        // never runs with only part of its setup.
        connection = NSXPCConnection::initWithServiceName(kEchoServiceName);
        connection->setRemoteObjectInterface(echoServiceInterface());
        connection->setExportedInterface(echoClientInterface());
        connection->setExportedObject(receiver);
        connection->setInvalidationHandler([n = invalidations] { ++*n; });
        connection->resume();
    }
    // Tests that have already invalidated reach this as a repeated call, so invalidate() has to
    // tolerate being called more than once.
    ~Client() { connection->invalidate(); }

    // Handlers that record an outcome: errors, and replies with how many messages had
    // arrived by then.
    static XPCErrorHandler countError(std::shared_ptr<Outcome> outcome) {
        return [outcome](const Object&) {
            std::lock_guard lock(outcome->mutex);
            ++outcome->errors;
            outcome->cv.notify_all();
        };
    }
    XPCReplyHandler recordReply(std::shared_ptr<Outcome> outcome) const {
        // Captures the receiver and the outcome by shared pointer and not `this`, so a late reply
        // does not depend on the Client still existing.
        return [outcome, receiver = receiver](Arguments& reply) {
            size_t seen;
            {
                // The receiver's lock is released before the outcome's lock is taken. The two are
                // never held together here, so no lock order between them has to be respected.
                std::lock_guard lock(receiver->mutex);
                seen = receiver->received.size();
            }
            std::lock_guard lock(outcome->mutex);
            ++outcome->replies;
            outcome->args = reply;
            outcome->receivedAtReply = seen;
            outcome->cv.notify_all();
        };
    }

    // Does not wait for the answer. Both handlers write to the same outcome, so the caller can
    // wait on one object whether the call is answered or fails.
    std::shared_ptr<Outcome> call(const char* selector, const Arguments& args) {
        auto outcome = std::make_shared<Outcome>();
        connection->remoteObjectProxyWithErrorHandler(countError(outcome)).call(selector, args, recordReply(outcome));
        return outcome;
    }

    // Calls and waits; the reply's arguments, with a test failure when none came.
    Arguments roundTrip(const char* selector, const Arguments& args) {
        auto outcome = call(selector, args);
        // EXPECT is used because the ASSERT macros return void and cannot appear in a function
        // that returns a value. Execution therefore continues after a failure, and the result is
        // an empty list if no reply was recorded.
        EXPECT_TRUE(outcome->wait()) << selector;
        EXPECT_EQ(outcome->replies, 1) << selector;
        return outcome->args;
    }
};

// Reads any CFNumber widened to 64 bits, whatever its stored type. The cast is unchecked, so the
// caller must already know that the object is a number.
int64_t integer(const Object& o) {
    int64_t v = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(o.get()), kCFNumberSInt64Type, &v);
    return v;
}

// Besides giving the pid, this proves that the service still answers. Tests call it before and
// after a disturbance: an equal pid means the same process survived and was not replaced by a new
// one.
pid_t servicePid(Client& client) { return pid_t(integer(client.roundTrip("processInfoWithReply:", {})[0])); }

std::shared_ptr<ServiceSupervisor> supervisor() { return ServiceSupervisor::forService(kEchoServiceName); }

// Builds a frame by hand, independently of the connection code: 4 magic bytes, a 4-byte length, 1
// type byte, 3 zero bytes and an 8-byte id, 20 bytes in all, followed by the body. Tests that
// corrupt a frame rely on these offsets.
std::vector<uint8_t> frameBytes(FrameType type, uint64_t id, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out = {'K', 'W', 'X', '1'};
    // Lowest byte first, counting the body without the header: a 6-byte body gives 06 00 00 00,
    // and a 300-byte body gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(body.size() >> (8 * i)));
    out.push_back(uint8_t(type));
    out.insert(out.end(), 3, 0);
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(id >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The body each raw connection sends in its first frame. The order of the three fields is part of
// the format.
std::vector<uint8_t> helloBody() {
    Encoder hello;
    hello.u16(1);
    hello.str(kEchoServiceName);
    hello.str("EchoClientProtocol");
    return hello.buffer();
}

// The encoded arguments are appended as they are, with no check and no length in front, so a test
// can pass malformed ones. They begin with a two-byte count, lowest byte first: {1, 0, ...}
// announces one argument.
std::vector<uint8_t> messageBody(const std::string& selector, const std::vector<uint8_t>& encodedArgs) {
    Encoder body;
    body.str(selector);
    body.bytes(encodedArgs.data(), encodedArgs.size());
    return body.buffer();
}

void writeAll(int fd, const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error return, where SIGPIPE would
    // otherwise end the whole test program. A short send counts as a failure. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// True when the service closes `fd` (after discarding whatever it sent first).
bool closedByPeer(int fd, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or is interrupted just goes round again. The 100 ms slices let the
        // loop check its deadline even when the peer stays silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close. A negative result counts as closed too, because a peer that
        // closes with unread input can cause a connection reset.
        if (r <= 0) return true;
    }
    return false;
}

}  // namespace

TEST(XPCConnection, ServiceIsASeparateProcessStartedOnDemand) {
    Client client;
    Arguments info = client.roundTrip("processInfoWithReply:", {});
    ASSERT_EQ(info.size(), 2u);
    pid_t pid = pid_t(integer(info[0]));
    EXPECT_NE(pid, ::getpid());
    EXPECT_EQ(integer(info[1]), ::getpid()) << "the host starts the service";
    // The pid is compared from three sources: the service's own answer, the connection and the
    // supervisor.
    EXPECT_EQ(client.connection->processIdentifier(), pid) << "kernel-checked peer";
    EXPECT_EQ(supervisor()->currentPid(), pid);

    char exe[4096] = {};
    // readlink does not terminate its result. The zero-filled buffer and the one byte held back do
    // that.
    ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(exe), supervisor()->executablePath());

    // The socket directory is private to this user.
    struct stat st {};
    std::string path = supervisor()->socketPath();
    ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must give access to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Sandboxed, and no descriptor of the host leaked into it: only standard streams,
    // the listening socket and connection sockets.
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    // Both attributes belong to a thread and not to the process, so every thread is checked; one
    // started before the restrictions were applied could otherwise go unnoticed. Seccomp value 2
    // means filter mode.
    DIR* tasks = ::opendir(taskDir.c_str());
    ASSERT_NE(tasks, nullptr);
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        pid_t tid = std::atoi(e->d_name);
        std::ifstream in(taskDir + "/" + e->d_name + "/status");
        std::string status((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << "thread " << tid;
        EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << "thread " << tid;
    }
    ::closedir(tasks);
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        // Descriptors 0 to 3 are skipped; each higher one must be a socket.
        if (fd <= 3) continue;
        char target[256] = {};
        ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        // Searching backwards from position 0 makes this a prefix test. The link of a socket reads
        // like "socket:[12345]".
        EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << "fd " << fd << " -> " << target;
    }
    ::closedir(dir);
}

TEST(XPCConnection, EveryValueKindSurvivesTheRoundTrip) {
    Client client;
    auto table = valueTable();
    std::vector<uint8_t> picture(5 << 20);
    // Keeps bits 24 to 31 of the product, so neighbouring bytes differ: indexes 0, 1 and 2 give
    // 0x00, 0x9E and 0x3C. Lost or shifted pieces of the 5,242,880 bytes would then show in the
    // comparison.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 2654435761u >> 24);
    // The full qualification keeps argument-dependent lookup from also considering std::data for
    // the vector.
    table.emplace_back("5 MB data", kw::xpc::testing::data(picture));
    for (auto& [name, value] : table) {
        Arguments back = client.roundTrip("echo:withReply:", {value});
        ASSERT_EQ(back.size(), 1u) << name;
        EXPECT_TRUE(sameValue(value.get(), back[0].get())) << name;
    }
}

TEST(XPCConnection, PushesArriveInOrderBeforeTheReply) {
    Client client;
    auto outcome = client.call("push:count:withReply:",
                               {num<int16_t>(kCFNumberSInt16Type, 42), num<int64_t>(kCFNumberSInt64Type, 200)});
    ASSERT_TRUE(outcome->wait());
    EXPECT_EQ(outcome->replies, 1);
    // This count was taken inside the reply handler. Reading the list's size here instead would
    // also accept pushes that arrived after the reply.
    EXPECT_EQ(outcome->receivedAtReply, 200u);
    std::lock_guard lock(client.receiver->mutex);
    for (auto& v : client.receiver->received)
        EXPECT_TRUE(sameValue(v.get(), num<int16_t>(kCFNumberSInt16Type, 42).get()));
}

TEST(XPCConnection, RawWireSpeaksTheDocumentedFormat) {
    Client witness;  // makes sure the service runs
    pid_t pid = servicePid(witness);
    // A bare socket to the running service, so that what follows tests the bytes themselves and
    // not two ends sharing one encoder.
    int fd = supervisor()->connectSocket();
    ASSERT_GE(fd, 0);
    writeAll(fd, frameBytes(FrameType::hello, 0, helloBody()));
    // echo:withReply: with SInt16 120, written by hand.
    writeAll(fd, frameBytes(FrameType::call, 7, messageBody("echo:withReply:", {1, 0, 0x02, 0x02, 0x78, 0x00})));
    Frame frame;
    // The service answers the hello with its own hello, which has to be read before the reply can
    // be.
    ASSERT_EQ(readFrame(fd, frame), ReadResult::frame);
    EXPECT_EQ(frame.type, FrameType::hello);
    ASSERT_EQ(readFrame(fd, frame), ReadResult::frame);
    EXPECT_EQ(frame.type, FrameType::reply);
    // The reply carries the id of its call, which is how a caller with several calls open can tell
    // the answers apart.
    EXPECT_EQ(frame.id, 7u);
    // A reply body has no selector, just the argument count and the values: one SInt16, 0x0078,
    // which is 120.
    EXPECT_EQ(frame.body, (std::vector<uint8_t>{1, 0, 0x02, 0x02, 0x78, 0x00}));
    ::close(fd);
    EXPECT_EQ(servicePid(witness), pid);
}

TEST(XPCConnection, MalformedInputClosesOnlyThatConnection) {
    Client witness;
    pid_t pid = servicePid(witness);
    // One argument made of 1000 arrays, each holding the next: 2 + 1000 * 5 + 1 = 5003 bytes. A
    // small message can thus demand very deep recursion from a decoder.
    std::vector<uint8_t> deep = {1, 0};
    for (int i = 0; i < 1000; ++i) deep.insert(deep.end(), {0x06, 1, 0, 0, 0});
    deep.push_back(0x00);
    std::vector<uint8_t> oversize = frameBytes(FrameType::call, 1, {});
    // Overwrites the length field, bytes 4 to 7, with FF FF FF 7F, which reads as 2147483647. No
    // body follows, so the service has to decide from the header alone.
    oversize[4] = oversize[5] = oversize[6] = 0xFF;
    oversize[7] = 0x7F;
    std::vector<uint8_t> truncated = frameBytes(FrameType::call, 1, messageBody("echo:withReply:", {1, 0, 0x00}));
    // The header still announces the full body, but its last two bytes are never sent.
    truncated.erase(truncated.end() - 2, truncated.end());
    struct Case {
        const char* name;
        // Whether a valid hello goes first, so that the case gets past the opening and fails for
        // its own reason.
        bool hello;
        std::vector<uint8_t> bytes;
        // Ends our sending side after the bytes. Without it a service waiting for the rest of a
        // truncated frame could not know that nothing more will come. The receiving side stays
        // open to observe the close.
        bool halfClose;
    };
    // The two exit: cases also guard against the message being carried out: if the service obeyed
    // either one, it would end and the pid check after the loop would fail.
    const Case cases[] = {
        {"garbage", false, std::vector<uint8_t>(64, 0xAB), false},
        {"no hello first", false, frameBytes(FrameType::call, 1, messageBody("echo:withReply:", {1, 0, 0x00})), false},
        {"oversized length", true, oversize, false},
        {"truncated frame", true, truncated, true},
        {"unknown selector", true, frameBytes(FrameType::send, 0, messageBody("rm:", {0, 0})), false},
        {"wrong kind", true, frameBytes(FrameType::send, 0, messageBody("exit:", {1, 0, 0x03, 0, 0, 0, 0})), false},
        {"one-way as a call", true,
         frameBytes(FrameType::call, 3, messageBody("exit:", {1, 0, 0x02, 4, 0, 0, 0, 0, 0, 0, 0, 0})), false},
        {"1000-deep nesting", true, frameBytes(FrameType::call, 1, messageBody("echo:withReply:", deep)), false},
        {"reply nobody asked for", true, frameBytes(FrameType::reply, 99, {0, 0}), false},
    };
    for (auto& c : cases) {
        int fd = supervisor()->connectSocket();
        ASSERT_GE(fd, 0);
        if (c.hello) writeAll(fd, frameBytes(FrameType::hello, 0, helloBody()));
        writeAll(fd, c.bytes);
        if (c.halfClose) ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedByPeer(fd)) << c.name;
        ::close(fd);
        // Checked after each case, so a failure points to the input that caused it. The case name
        // is echoed to make each answer distinct.
        Arguments back = witness.roundTrip("echo:withReply:", {str(c.name)});
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(sameValue(back[0].get(), str(c.name).get())) << c.name;
    }
    EXPECT_EQ(servicePid(witness), pid);
}

// A host that goes away while the service is still pushing to it (its socket closed with the
// request unread, so the service's writes fail halfway) ends only that connection.
TEST(XPCConnection, AHostGoneMidPushLeavesTheServiceRunning) {
    Client witness;
    pid_t pid = servicePid(witness);
    Encoder args;
    // 20000 pushes of 4096 characters come to about 82 MB, far more than a socket normally
    // buffers, so the service is still writing when the socket closes.
    ASSERT_TRUE(args.arguments({str(std::string(4096, 'x')), num<int64_t>(kCFNumberSInt64Type, 20000)}));
    for (int round = 0; round < 3; ++round) {
        int fd = supervisor()->connectSocket();
        ASSERT_GE(fd, 0);
        writeAll(fd, frameBytes(FrameType::hello, 0, helloBody()));
        writeAll(fd, frameBytes(FrameType::call, 1, messageBody("push:count:withReply:", args.buffer())));
        std::this_thread::sleep_for(20ms);  // the pushes are under way
        ::close(fd);
    }
    Arguments back = witness.roundTrip("echo:withReply:", {str("still here")});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(sameValue(back[0].get(), str("still here").get()));
    EXPECT_EQ(servicePid(witness), pid);
}

TEST(XPCConnection, InvalidationRunsOnceOnEitherSideAndFailsPendingReplies) {
    // Our own invalidate: the handler runs once, after which calls fail at once.
    {
        Client client;
        // A completed call first, so that what gets invalidated is a working connection.
        servicePid(client);
        client.connection->invalidate();
        client.connection->invalidate();
        // The handler may run on another thread after invalidate() returns, so the test waits for
        // the count.
        ASSERT_TRUE(waitUntil([&] { return *client.invalidations == 1; }));
        auto late = client.call("processInfoWithReply:", {});
        ASSERT_TRUE(late->wait());
        EXPECT_EQ(late->errors, 1);
        EXPECT_EQ(late->replies, 0);
    }
    // The service dies with a call pending: the error handler runs instead of the reply, the
    // invalidation handler runs, the supervisor records the exit, and the next connection
    // gets a new process that works.
    Client client;
    pid_t pid = servicePid(client);
    // Messages run in order on the service's queue: the exit comes before the echo is answered.
    client.connection->remoteObjectProxy().send("exit:", {num<int64_t>(kCFNumberSInt64Type, 3)});
    auto orphan = client.call("echo:withReply:", {str("never answered")});
    // The result is empty if the process has not ended within 10 seconds.
    auto exit = supervisor()->waitForExit(pid, 10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    // The value passed to exit: comes back as the status, which shows that the process ended by
    // that message and not by a crash.
    EXPECT_EQ(exit->status, 3);
    ASSERT_TRUE(waitUntil([&] { return *client.invalidations == 1; }));
    ASSERT_TRUE(orphan->wait());
    EXPECT_EQ(orphan->errors, 1);
    EXPECT_EQ(orphan->replies, 0);

    Client next;
    pid_t newPid = servicePid(next);
    EXPECT_NE(newPid, pid);
}

// A caller waiting through a synchronous proxy reads its answer itself: when the call returns
// the reply handler has run, after every message sent before it; a call that times out
// leaves its answer to the connection's own thread; callers of several threads on one
// connection each get their own answers.
TEST(XPCConnection, SynchronousCallsReturnAfterTheirAnswerInOrder) {
    Client client;
    // Returns true when the call ended in time, whether by a reply or by an error, and false when
    // the timeout passed first. Callers look at the outcome to tell a reply from an error.
    auto syncCall = [&](const char* selector, const Arguments& args, std::chrono::milliseconds timeout,
                        std::shared_ptr<Outcome> outcome) {
        return client.connection->synchronousRemoteObjectProxyWithErrorHandler(Client::countError(outcome), timeout)
            .call(selector, args, client.recordReply(outcome));
    };
    {
        auto outcome = std::make_shared<Outcome>();
        ASSERT_TRUE(
            syncCall("push:count:withReply:", {str("pushed"), num<int64_t>(kCFNumberSInt64Type, 200)}, 10s, outcome));
        // There is deliberately no outcome->wait() before this: the reply handler must already
        // have run when the synchronous call returns.
        std::lock_guard lock(outcome->mutex);
        EXPECT_EQ(outcome->replies, 1);
        EXPECT_EQ(outcome->receivedAtReply, 200u);
    }
    {
        // The service is busy for a while: the caller gives up, the answer still comes once.
        client.connection->remoteObjectProxy().send("sleep:", {num<int64_t>(kCFNumberSInt64Type, 300)});
        auto outcome = std::make_shared<Outcome>();
        // The service sleeps for 300 ms and the caller waits for 20 ms, so the timeout comes
        // first. The handlers hold the outcome by shared pointer, which lets the late answer be
        // recorded after the call has returned.
        EXPECT_FALSE(syncCall("echo:withReply:", {str("late")}, 20ms, outcome));
        ASSERT_TRUE(outcome->wait());
        std::this_thread::sleep_for(50ms);  // room for a wrong second run
        std::lock_guard lock(outcome->mutex);
        EXPECT_EQ(outcome->replies, 1);
        EXPECT_EQ(outcome->errors, 0);
        EXPECT_TRUE(sameValue(outcome->args[0].get(), str("late").get()));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each of the 200 texts is unique, for example "2/17", so an answer handed to the
                // wrong thread cannot compare equal.
                std::string text = std::to_string(t) + "/" + std::to_string(i);
                auto outcome = std::make_shared<Outcome>();
                bool done = syncCall("echo:withReply:", {str(text)}, 10s, outcome);
                std::lock_guard lock(outcome->mutex);
                // The tests run left to right, so args[0] is read only when exactly one reply was
                // recorded.
                if (!done || outcome->replies != 1 || !sameValue(outcome->args[0].get(), str(text).get())) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // An ended connection: the call returns once its error handler ran.
    client.connection->invalidate();
    ASSERT_TRUE(waitUntil([&] { return *client.invalidations == 1; }));
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(syncCall("echo:withReply:", {str("after the end")}, 10s, outcome));
    EXPECT_EQ(outcome->errors, 1);
    EXPECT_EQ(outcome->replies, 0);

    // From a handler of its own connection a synchronous call cannot wait (its answer would
    // come after the handler): it returns at once, and the call still ends once.
    auto connection = NSXPCConnection::initWithServiceName(kEchoServiceName);
    connection->setRemoteObjectInterface(echoServiceInterface());
    auto fromHandler = std::make_shared<Outcome>();
    // The connection keeps this handler, so capturing a strong pointer to the connection would
    // make a cycle in which neither is released.
    std::weak_ptr<NSXPCConnection> weak = connection;
    auto returned = std::make_shared<std::atomic<bool>>(false);
    connection->setInvalidationHandler([weak, fromHandler, returned] {
        if (auto c = weak.lock())
            c->synchronousRemoteObjectProxyWithErrorHandler([fromHandler](const Object&) {
                 std::lock_guard lock(fromHandler->mutex);
                 ++fromHandler->errors;
                 fromHandler->cv.notify_all();
             }).call("echo:withReply:", {str("from the handler")}, [](Arguments&) {});
        *returned = true;
    });
    connection->resume();
    connection->invalidate();
    // The flag is set only after the synchronous call has returned, so a call that blocked inside
    // the handler would make this wait fail.
    ASSERT_TRUE(waitUntil([&] { return returned->load(); }));
    ASSERT_TRUE(fromHandler->wait());
    EXPECT_EQ(fromHandler->errors, 1);
}

TEST(XPCConnection, ConcurrentClientsEachGetExactlyTheirReplies) {
    // Stays connected for the whole test and gives the pid for the final comparison, while 6
    // threads open 15 short-lived connections each, 90 in all.
    Client holder;
    pid_t pid = servicePid(holder);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 15; ++i) {
                Client client;
                Object value = str("client " + std::to_string(t) + "/" + std::to_string(i));
                auto outcome = client.call("echo:withReply:", {value});
                // Waiting comes first and the reply count second, so the argument is read only
                // when there is one.
                if (!outcome->wait() || outcome->replies != 1 || !sameValue(outcome->args.at(0).get(), value.get())) {
                    ADD_FAILURE() << "replies " << outcome->replies << " errors " << outcome->errors;
                    ++failures;
                }
                client.connection->invalidate();
                // The count is awaited before the Client goes out of scope, so each connection
                // must report its end exactly once.
                if (!waitUntil([&] { return *client.invalidations == 1; })) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(servicePid(holder), pid);
}

TEST(XPCConnection, SandboxRefusesWritesExecAndNetworkAndReadsOutsideRoots) {
    Client client;
    struct Case {
        std::string attempt;
        // The error number the service reports for its attempt, with 0 for success. The first case
        // must succeed, which shows that the refusals below it are not just a probe that always
        // fails.
        int expected;
    };
    const Case cases[] = {
        {"read:/proc/self/status", 0},
        {"read:/etc/hostname", EACCES},  // outside the read roots this test gives
        {"create:/tmp/kwxpc-sandbox-probe", EACCES},
        {"inet", EPERM},
        {"unix", EPERM},
        {"io_uring", EPERM},
        {"exec:/bin/true", EPERM},
    };
    for (auto& c : cases) {
        Arguments r = client.roundTrip("attempt:withReply:", {str(c.attempt)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(integer(r[0]), c.expected) << c.attempt;
    }
}

TEST(XPCConnection, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Client witness;
    pid_t pid = servicePid(witness);
    std::string path = supervisor()->socketPath();
    std::string dir = path.substr(0, path.rfind('/'));
    // Open the way for the other user on purpose, so that only the service's own check stands.
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because a process that has given up root's user id may no
        // longer change its groups. Exit codes 10, 11 and 12 tell the parent which step went
        // wrong, and _Exit skips the test program's exit handlers in the child.
        if (::setresgid(65534, 65534, 65534) || ::setresuid(65534, 65534, 65534)) std::_Exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // Connecting is expected to succeed now that the modes are open; the refusal has to come
        // afterwards, from the service.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) std::_Exit(11);
        auto hello = frameBytes(FrameType::hello, 0, helloBody());
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        char buf[64];
        // If the service kept the connection open in silence, SIGALRM would end the child after 10
        // seconds. WIFEXITED is then false in the parent, and the test fails instead of hanging.
        alarm(10);
        std::_Exit(::recv(fd, buf, sizeof buf, 0) <= 0 ? 0 : 12);  // closed without a word
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(path.c_str(), 0755);
    ::chmod(dir.c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(servicePid(witness), pid);
}

TEST(XPCConnection, MissingServiceInvalidatesWithoutARestartLoop) {
    auto connection = NSXPCConnection::initWithServiceName("org.kw.test.NoSuchService");
    auto invalidated = std::make_shared<std::atomic<int>>(0);
    connection->setRemoteObjectInterface(echoServiceInterface());
    connection->setInvalidationHandler([invalidated] { ++*invalidated; });
    connection->resume();
    EXPECT_TRUE(waitUntil([&] { return *invalidated == 1; }));
    // No process may have been started at all for a name that has no service.
    EXPECT_EQ(ServiceSupervisor::forService("org.kw.test.NoSuchService")->spawnCount(), 0);
    connection->invalidate();
}

// The read roots are separated by colons. /etc is not among them, which is why the sandbox test
// expects /etc/hostname to be refused while /proc/self/status can be read.
int main(int argc, char** argv) {
    // What the sandbox lets the test service read; set before any service starts.
    ::setenv("KWXPC_SANDBOX_READ_ROOTS", "/proc:/usr", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
