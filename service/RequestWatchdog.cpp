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
    std::atomic<int> state{running};
};

namespace {

class Watcher {
public:
    void add(std::shared_ptr<RequestWatchdog::Read> read) {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(read));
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
                    if (now < read->deadline) return false;
                    int expected = Read::running;
                    if (read->state.compare_exchange_strong(expected, Read::givenUp)) due.push_back(read);
                    return true;
                });
            }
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

bool RequestWatchdog::finish(Read& read) {
    int expected = Read::running;
    return read.state.compare_exchange_strong(expected, Read::finished);
}
