#include "service/RequestWorker.h"

#include <thread>
#include <utility>

// One worker thread and the job it is given; shared by the thread and its owner, so that a
// thread whose job was given up still has it to finish.
struct RequestWorker::Thread {
    std::mutex mutex;
    std::condition_variable wake;  // a job came, or the owner left
    std::condition_variable done;  // the job finished
    std::function<void()> job;
    bool finished = false;
    bool leaving = false;  // no more jobs: end once the current one is done

    static void loop(const std::shared_ptr<Thread>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return self->job || self->leaving; });
            if (!self->job) return;
            std::function<void()> job = std::move(self->job);
            self->job = nullptr;
            lock.unlock();
            job();
            job = nullptr;  // what it made goes here, on this thread, also when given up
            lock.lock();
            self->finished = true;
            self->done.notify_all();
            if (self->leaving) return;
        }
    }
};

RequestWorker::~RequestWorker() {
    if (!thread_) return;
    std::lock_guard lock(thread_->mutex);
    thread_->leaving = true;
    thread_->wake.notify_all();
}

bool RequestWorker::run(std::function<void()> job, std::chrono::steady_clock::time_point deadline) {
    if (!thread_) {
        thread_ = std::make_shared<Thread>();
        std::thread([t = thread_] { Thread::loop(t); }).detach();
    }
    std::unique_lock lock(thread_->mutex);
    thread_->job = std::move(job);
    thread_->finished = false;
    thread_->wake.notify_one();
    if (thread_->done.wait_until(lock, deadline, [&] { return thread_->finished; })) return true;
    // Given up: that thread ends after its job; the next job gets a new one.
    thread_->leaving = true;
    lock.unlock();
    thread_.reset();
    return false;
}
