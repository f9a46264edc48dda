// Counts the process's allocations where a test asks: on the audio library's mixing threads, or
// on the calling thread.
//
// It replaces the process's allocator (malloc and its kin, operator new and delete): include it
// in exactly one source file of a program, and run that program without sanitizers (they bring
// allocators of their own).
//
//   kw::test::allocations::mixingThreads.counting = true;   // the update threads that render
//   ...                                                      // playing channels ("kw-update",
//   kw::test::allocations::mixingThreads.counting = false;  // effects and DSPs included) and the
//   mixingThreads.total(), .onUpdateThreads, .onMixThread    // device's mixing thread ("kw-mix")
//
//   kw::test::allocations::CountOnThisThread count;         // this thread's, while it lives
//   count.allocations()
#pragma once

#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace kw::test::allocations {

struct MixingThreads {
    std::atomic<bool> counting{false};
    std::atomic<long> onUpdateThreads{0}, onMixThread{0};

    long total() const { return onUpdateThreads + onMixThread; }
    void reset() {
        counting = false;
        onUpdateThreads = 0;
        onMixThread = 0;
    }
};
inline MixingThreads mixingThreads;

inline thread_local bool countingThisThread = false;
inline thread_local long onThisThread = 0;

// Counts the allocations of the thread that makes it, for as long as it lives.
class CountOnThisThread {
public:
    CountOnThisThread() : before_(onThisThread), outer_(countingThisThread) { countingThisThread = true; }
    ~CountOnThisThread() { countingThisThread = outer_; }
    CountOnThisThread(const CountOnThisThread&) = delete;
    CountOnThisThread& operator=(const CountOnThisThread&) = delete;
    long allocations() const { return onThisThread - before_; }

private:
    const long before_;
    const bool outer_;
};

inline void note() {
    if (countingThisThread) onThisThread++;
    if (!mixingThreads.counting.load(std::memory_order_relaxed)) return;
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    if (std::strcmp(name, "kw-update") == 0)
        mixingThreads.onUpdateThreads.fetch_add(1, std::memory_order_relaxed);
    else if (std::strcmp(name, "kw-mix") == 0)
        mixingThreads.onMixThread.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kw::test::allocations

extern "C" {
void* malloc(size_t n) {
    kw::test::allocations::note();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    kw::test::allocations::note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    kw::test::allocations::note();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
int posix_memalign(void** out, size_t align, size_t n) {
    kw::test::allocations::note();
    *out = __libc_memalign(align, n);
    return *out ? 0 : ENOMEM;
}
void* aligned_alloc(size_t align, size_t n) {
    kw::test::allocations::note();
    return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
    kw::test::allocations::note();
    return __libc_memalign(align, n);
}
}
void* operator new(size_t n) {
    kw::test::allocations::note();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
