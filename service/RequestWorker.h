// Where a request's file work runs: a thread of the request object's own, so that the
// connection can stop waiting for a read that runs too long (a huge or hostile file) and answer
// with an error. A job past its deadline is given up: its thread finishes it alone, drops what
// it made and ends, and the next job starts a new thread; the connection serves on meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class RequestWorker final {
public:
    RequestWorker() = default;
    ~RequestWorker();
    RequestWorker(const RequestWorker&) = delete;
    RequestWorker& operator=(const RequestWorker&) = delete;

    // Runs `job` on the worker's thread and waits for it; true when it finished by
    // `deadline`. A job given up must own everything it touches (it may outlive the caller).
    bool run(std::function<void()> job, std::chrono::steady_clock::time_point deadline);

private:
    struct Thread;
    std::shared_ptr<Thread> thread_;
};
