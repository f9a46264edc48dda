/*
 * Exercises NotificationCenter from registration through posting to removal. Observers append to
 * shared local state, so the recorded order shows who heard which post. The tests cover matching
 * by name and sender, delivery on the posting thread against delivery on a dispatch queue, and
 * removal while a delivery is still waiting. The queue cases rely on a serial queue and explicit
 * synchronisation rather than on sleeping.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kw;
using namespace std::chrono_literals;

namespace {
struct Sender : Object {};
}  // namespace

TEST(NotificationCenter, MatchesByNameAndSenderIdentity) {
    NotificationCenter center;
    auto a = std::make_shared<Sender>(), b = std::make_shared<Sender>();
    std::vector<std::string> heard;
    auto any = center.addObserver("tick", nullptr, nullptr, [&](const Notification& n) {
        heard.push_back("any:" + n.name + (n.object == a ? ":a" : ":b"));
    });
    auto fromA = center.addObserver("tick", a, nullptr, [&](const Notification& n) {
        heard.push_back("fromA:" + std::string(*dictionaryValue<std::string>(n.userInfo, "k")));
    });
    // This observer hears both "tick" and "tock", yet observerCount leaves it out: the counts
    // below stay at 2 and 0.
    auto everything =
        center.addObserver("", nullptr, nullptr, [&](const Notification& n) { heard.push_back("all:" + n.name); });
    EXPECT_EQ(center.observerCount("tick"), 2u);
    EXPECT_EQ(center.observerCount("tock"), 0u);

    center.postNotification("tick", a, {{"k", std::string("v")}});
    center.postNotification("tick", b, {{"k", std::string("w")}});
    center.postNotification("tock");
    EXPECT_EQ(heard,
              (std::vector<std::string>{"any:tick:a", "fromA:v", "all:tick", "any:tick:b", "all:tick", "all:tock"}));

    // The filter holds its sender weakly and never matches another object afterwards.
    std::weak_ptr<Sender> watch = a;
    // Dropping the test's reference destroys the sender, which shows that neither the filter nor
    // the finished posts keep it alive.
    a.reset();
    EXPECT_TRUE(watch.expired());
    heard.clear();
    // Since a is null by now, the first lambda's comparison fails and labels this new sender ":b",
    // although it is not b.
    center.postNotification("tick", std::make_shared<Sender>(), {{"k", std::string("x")}});
    EXPECT_EQ(heard, (std::vector<std::string>{"any:tick:b", "all:tick"}));
}

TEST(NotificationCenter, DeliversOnThePostingThreadOrOnTheGivenQueue) {
    NotificationCenter center;
    auto queue = dispatch_queue_create("kw.test.notes", DISPATCH_QUEUE_SERIAL);
    std::thread::id syncThread;
    std::atomic<bool> onQueue{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool queuedDone = false;
    auto sync = center.addObserver("n", nullptr, nullptr,
                                   [&](const Notification&) { syncThread = std::this_thread::get_id(); });
    auto queued = center.addObserver("n", nullptr, queue, [&](const Notification&) {
        // The result is stored before queuedDone is set under the mutex, so a waiter that sees
        // queuedDone also sees the final onQueue.
        onQueue = dispatch_get_current_queue() == queue;
        std::lock_guard lock(mutex);
        queuedDone = true;
        cv.notify_one();
    });
    std::thread poster([&] { center.postNotification("n"); });
    // The id has to be taken before join, after which get_id returns the id of no thread.
    auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(syncThread, posterId);
    std::unique_lock lock(mutex);
    // The predicate covers a delivery that finished before the wait began, when the notify would
    // otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return queuedDone; }));
    EXPECT_TRUE(onQueue);
}

TEST(NotificationCenter, RemovalStopsQueuedDeliveriesAndReleasesTheBlock) {
    NotificationCenter center;
    auto queue = dispatch_queue_create("kw.test.removal", DISPATCH_QUEUE_SERIAL);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<int> calls{0};
    std::mutex gate;
    gate.lock();
    // The test thread owns the gate, so this block stalls the serial queue and the delivery posted
    // below must line up behind it.
    dispatch_async(queue, [&] { std::lock_guard hold(gate); });  // holds the queue while we post
    auto observer = center.addObserver("n", nullptr, queue, [held, &calls](const Notification&) { ++calls; });
    // From here the block's captured copy is the last owner, so watch expires exactly when removal
    // destroys the block.
    held.reset();
    center.postNotification("n");
    center.removeObserver(observer);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(center.observerCount("n"), 0u);
    gate.unlock();
    // On a serial queue this returns after the blocks queued earlier have run, so calls is final
    // when it is read.
    dispatch_sync(queue, [] {});
    EXPECT_EQ(calls, 0);
    center.removeObserver(observer);  // twice: nothing
    center.removeObserver(nullptr);

    // An observer may remove itself while it runs.
    NotificationObserverRef self;
    int selfCalls = 0;
    // self is captured by reference because it is assigned after addObserver returns; the block
    // reads it when the post arrives.
    self = center.addObserver("once", nullptr, nullptr, [&](const Notification&) {
        ++selfCalls;
        center.removeObserver(self);
    });
    center.postNotification("once");
    center.postNotification("once");
    EXPECT_EQ(selfCalls, 1);
}
