// The gapless join allocates nothing on the library's mixing threads: from shortly before the
// end of a track, through the join of the preloaded next one on the mixing thread, to shortly
// after. Replaces the allocator, so it runs without sanitizers.
#include "tests/engine/playlist_test_util.h"
#include "tests/support/allocation_counter.h"

using namespace kw::test;

namespace {

using kw::test::allocations::mixingThreads;
std::atomic<bool> g_opened{false}, g_closed{false};

void openWindow(HSYNC, DWORD, DWORD, void*) {
    mixingThreads.counting = true;
    g_opened = true;
}
void closeWindow(HSYNC, DWORD, DWORD, void*) {
    mixingThreads.counting = false;
    g_closed = true;
}

class JoinNoAlloc : public EngineOnDevice {};

TEST_F(JoinNoAlloc, TheMixingThreadsJoinTheNextTrackGaplesslyWithoutAllocating) {
    const std::string a = levelsFile("noalloc-a", {0.25f, 0.25f}, 8), b = levelsFile("noalloc-b", {0.5f, 0.5f}, 8);
    playList({track(a, "a"), track(b, "b")});
    // Once the next source waits in the mixer (the output held at the preload point), the
    // window: from 50 ms before the end of the first source to 50 ms into the second.
    ASSERT_TRUE(pumpUntil([&] {
        auto current = engine_->currentSourceInternal(), next = engine_->nextSource();
        if (!next || !BASS_Mixer_ChannelGetMixer(next->sourceHandle())) return false;
        const DWORD first = current->sourceHandle(), second = next->sourceHandle();
        BASS_Mixer_ChannelSetSync(first, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME,
                                  BASS_ChannelSeconds2Bytes(first, 8 - 0.05), openWindow, nullptr);
        BASS_Mixer_ChannelSetSync(second, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME,
                                  BASS_ChannelSeconds2Bytes(second, 0.05), closeWindow, nullptr);
        return true;
    }));
    ASSERT_TRUE(playedToTheEnd(2));
    EXPECT_TRUE(g_opened && g_closed) << "the window opened and closed";
    EXPECT_EQ(mixingThreads.total(), 0) << "allocations on the mixing threads around the join";
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:a", "finished:a", "started:b", "finished:b"}));
}

}  // namespace
