// The base of the effect units: a unit needs a channel and never owns it.
#include "effects/KWDSP.h"

#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

namespace {

TEST(KWDSPTest, ChannelZeroGivesNoUnitAndAUnitLeavesItsChannelAlive) {
    EXPECT_EQ(KWDSP::initWithChannel(0), nullptr);

    kw::test::initLibrary(false);
    const DWORD channel =
        BASS_StreamCreateFile(FALSE, kw::test::toneFile(440).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(channel, 0u);
    auto unit = KWDSP::initWithChannel(channel);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->bassChannel(), channel);
    unit.reset();
    EXPECT_EQ(kw::test::readFrames(channel, 1000).size(), 1000u) << "the channel is not the unit's to free";
    EXPECT_TRUE(BASS_StreamFree(channel));
}

}  // namespace
