// Deadlines of the file reads that requests run on their connection's thread, and the few
// places where reads may run at once. One thread per process looks at the reads in flight a
// few times a second; a read still running at its deadline is given up: its give-up action
// runs there (it answers the request and lets the connection go on without the stuck
// handler), its cancellation flag is set, so that the library reads nothing more for it and
// it ends at its next read, and the read, when it returns, learns that it must drop what it
// made and touch nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class RequestWatchdog final {
public:
    class Read;
    // How many reads of a process run at once; the others wait for a place (within their
    // deadline), so that reads given up and reads that take long cannot pile up.
    static constexpr int kMaxConcurrentReads = 4;

    // Watches a read starting now; `giveUp` runs on the watchdog's thread if the read is still
    // running at `deadline`.
    static std::shared_ptr<Read> watch(std::chrono::steady_clock::time_point deadline, std::function<void()> giveUp);
    // Set once the read is given up (for ReadCancellationScope).
    static const std::atomic<bool>& cancellation(const Read& read);
    // Waits for a place to run the read in: true with a place taken (leave() gives it back),
    // false when the read was given up while waiting.
    static bool enter(Read& read);
    static void leave();
    // Called when the read returns: true when it finished in time, false when it was given up.
    // Exactly one of the two happens.
    static bool finish(Read& read);
};
