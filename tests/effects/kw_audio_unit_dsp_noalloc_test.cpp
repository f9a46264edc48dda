// The graph effect allocates nothing on the library's mixing threads: every allocation of the
// process is counted by thread while a playing stream runs a graph of two converters and a
// gain node. Replaces the allocator, so it runs without sanitizers.
#include "effects/KWAudioUnitDSP.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"
#include "tests/platform/audiotoolbox/test_units.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> g_counting{false}, g_opened{false};
std::atomic<long> g_allocations{0};

// The library names its threads "kw-update" (they render playing channels, DSPs included) and
// "kw-mix".
inline void note() {
    if (!g_counting.load(std::memory_order_relaxed)) return;
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    if (std::strcmp(name, "kw-update") == 0 || std::strcmp(name, "kw-mix") == 0)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
int posix_memalign(void** out, size_t align, size_t n) {
    note();
    *out = __libc_memalign(align, n);
    return *out ? 0 : ENOMEM;
}
void* aligned_alloc(size_t align, size_t n) {
    note();
    return __libc_memalign(align, n);
}
}
void* operator new(size_t n) {
    note();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }

using namespace kw::test;

namespace {

TEST(GraphEffect, AllocatesNothingOnTheMixingThreads) {
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    DWORD ch = BASS_StreamCreateFile(FALSE, toneFile(440, 48000, 4.0, 0.25f, 2).c_str(), 0, 0, BASS_SAMPLE_FLOAT);
    ASSERT_NE(ch, 0u);
    HostGraph host;
    makeHostGraph(host, 48000, {kGainUnit});
    Float32 half = 0.5f;
    ASSERT_EQ(AudioUnitSetProperty(host.unit(3), kGainProperty, kAudioUnitScope_Global, 0, &half, sizeof half), noErr);
    ASSERT_EQ(AUGraphInitialize(host.graph), noErr);
    auto unit = KWAudioUnitDSP::initWithChannel(ch);
    unit->enableWithGraph(host.graph);
    ASSERT_TRUE(unit->enabled());
    // The window opens once the stream has played a while and closes before its end.
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 1.0),
        [](HSYNC, DWORD, DWORD, void*) {
            g_counting = true;
            g_opened = true;
        },
        nullptr);
    BASS_ChannelSetSync(
        ch, BASS_SYNC_POS | BASS_SYNC_MIXTIME, BASS_ChannelSeconds2Bytes(ch, 3.5),
        [](HSYNC, DWORD, DWORD, void*) { g_counting = false; }, nullptr);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (BASS_ChannelIsActive(ch) == BASS_ACTIVE_PLAYING && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(g_opened);
    EXPECT_FALSE(g_counting);
    EXPECT_TRUE(unit->enabled());
    EXPECT_GE(unit->au_currentSampleTime(), 3.5 * 48000) << "the graph rendered the stream";
    EXPECT_EQ(g_allocations.load(), 0);
    unit.reset();
    BASS_StreamFree(ch);
    BASS_Free();
}

}  // namespace
