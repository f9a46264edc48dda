// Deadlines of the file reads that requests run on their connection's thread. One thread per
// process looks at the reads in flight a few times a second; a read still running at its
// deadline is given up: its give-up action runs there (it answers the request and lets the
// connection go on without the stuck handler), and the read, when it returns, learns that
// it must drop what it made and touch nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class RequestWatchdog final {
public:
    class Read;
    // Watches a read starting now; `giveUp` runs on the watchdog's thread if the read is still
    // running at `deadline`.
    static std::shared_ptr<Read> watch(std::chrono::steady_clock::time_point deadline, std::function<void()> giveUp);
    // Called when the read returns: true when it finished in time, false when it was given up.
    // Exactly one of the two happens.
    static bool finish(Read& read);
};
