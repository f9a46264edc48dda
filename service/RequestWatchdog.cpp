/*
 * Gives up file reads that outlast their deadline and limits how many run at once. A read is
 * registered with watch(), takes a place with enter(), gives it back with leave() and reports its
 * return with finish(). One background thread polls the registered reads; it and finish() compete
 * for the read's state, and whichever changes it first decides the outcome.
 */
#include "service/RequestWatchdog.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How often the watchdog looks: a read is given up at most this long after its deadline.
constexpr auto kCheckInterval = std::chrono::milliseconds(100);

}  // namespace

class RequestWatchdog::Read {
public:
    enum State { running, finished, givenUp };
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> giveUp;
    // Leaves `running` once, by compare-and-exchange, and does not change again.
    std::atomic<int> state{running};
    std::atomic<bool> cancelled{false};
};

namespace {

// The places where reads run.
struct Places {
    std::mutex mutex;
    std::condition_variable freed;
    int free = RequestWatchdog::kMaxConcurrentReads;
};

Places& places() {
    // Allocated and not deleted, so that detached threads can still use it while the process
    // exits.
    static auto* instance = new Places;
    return *instance;
}

class Watcher {
public:
    void add(std::shared_ptr<RequestWatchdog::Read> read) {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(read));
        // Checked under the lock, so that two first reads arriving together start one thread.
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
    }

private:
    void run() {
        using Read = RequestWatchdog::Read;
        for (;;) {
            std::this_thread::sleep_for(kCheckInterval);
            std::vector<std::shared_ptr<Read>> due;
            {
                std::lock_guard lock(mutex_);
                auto now = std::chrono::steady_clock::now();
                std::erase_if(reads_, [&](const std::shared_ptr<Read>& read) {
                    if (read->state.load() != Read::running) return true;
                    // With looks at about 200 and 300 ms, a read due at 250 ms is given up at the
                    // second.
                    if (now < read->deadline) return false;
                    int expected = Read::running;
                    // finish() may have won since the load above; the read is then dropped from
                    // the list without being given up.
                    if (read->state.compare_exchange_strong(expected, Read::givenUp)) due.push_back(read);
                    return true;
                });
            }
            if (due.empty()) continue;
            {
                // Under the places' lock, so that a read waiting for a place sees it at once.
                std::lock_guard lock(places().mutex);
                for (auto& read : due) read->cancelled.store(true);
            }
            places().freed.notify_all();
            // Run with neither lock held, so an action may itself call watch() or leave() without
            // deadlock.
            for (auto& read : due) {
                auto giveUp = std::move(read->giveUp);
                if (giveUp) giveUp();
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<RequestWatchdog::Read>> reads_;
    bool started_ = false;
};

// Lives as long as the process: its thread never ends, and a service ends with quick_exit.
Watcher& watcher() {
    static auto* instance = new Watcher;
    return *instance;
}

}  // namespace

std::shared_ptr<RequestWatchdog::Read> RequestWatchdog::watch(std::chrono::steady_clock::time_point deadline,
                                                              std::function<void()> giveUp) {
    auto read = std::make_shared<Read>();
    read->deadline = deadline;
    read->giveUp = std::move(giveUp);
    watcher().add(read);
    return read;
}

// The reference points into the read, so it is valid while someone holds that read.
const std::atomic<bool>& RequestWatchdog::cancellation(const Read& read) { return read.cancelled; }

bool RequestWatchdog::enter(Read& read) {
    Places& p = places();
    std::unique_lock lock(p.mutex);
    p.freed.wait(lock, [&] { return p.free > 0 || read.cancelled.load(); });
    // Cancellation goes before a free place: no place is taken then, and the caller must not call
    // leave().
    if (read.cancelled.load()) return false;
    --p.free;
    return true;
}

// Call once for each enter() that returned true. Giving a read up does not free its place; that
// happens here, when the read itself is done.
void RequestWatchdog::leave() {
    Places& p = places();
    {
        std::lock_guard lock(p.mutex);
        ++p.free;
    }
    p.freed.notify_all();
}

// A false result means the watchdog got there first and the give-up action has run or is about to.
// A second call also returns false.
bool RequestWatchdog::finish(Read& read) {
    int expected = Read::running;
    return read.state.compare_exchange_strong(expected, Read::finished);
}
