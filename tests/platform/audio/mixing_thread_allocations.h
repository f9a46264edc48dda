// Counts the allocations made on the audio library's mixing threads (the update threads that
// render playing channels, effects and DSPs included, named "kw-update", and the device's
// mixing thread, "kw-mix") while counting is on. Replaces the process's allocator: include it
// in one source file of a test program that runs without sanitizers.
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

namespace kw::test::mixing {

inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};

inline void note() {
    if (!counting.load(std::memory_order_relaxed)) return;
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    if (std::strcmp(name, "kw-update") == 0 || std::strcmp(name, "kw-mix") == 0)
        allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kw::test::mixing

extern "C" {
void* malloc(size_t n) {
    kw::test::mixing::note();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    kw::test::mixing::note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    kw::test::mixing::note();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
int posix_memalign(void** out, size_t align, size_t n) {
    kw::test::mixing::note();
    *out = __libc_memalign(align, n);
    return *out ? 0 : ENOMEM;
}
void* aligned_alloc(size_t align, size_t n) {
    kw::test::mixing::note();
    return __libc_memalign(align, n);
}
}
void* operator new(size_t n) {
    kw::test::mixing::note();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
