// A source attached to the engine's output mixer while the engine plays, at each moment around
// the end of the source before it: while that one still plays, after the mixer ran out of data
// but before that end is heard (the mixer's buffer still plays out), and after the end was
// heard. Each time both are heard whole (one after the other when the first had ended), on a
// file-writing scripted device. On the unpaced clock, held at each moment (ClockHold). The
// sources are attached as the engine's requests, advance and device switch attach theirs, but
// report their ends to no one: the engine plays on past the first one's end, as it does through
// a silent gap or while a request loads.
#include "engine/KWBass.h"
#include "platform/foundation/log.h"
#include "tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kRate = 44100;
constexpr float kFirst = 0.25f, kNext = 0.5f;
constexpr double kFirstSeconds = 1.0, kNextSeconds = 0.5;

enum class Moment { WhileTheFirstPlays, AfterItsEndIsMixed, AfterItsEndIsHeard };

struct Heard {
    size_t first = 0, next = 0;  // frames in which each source sounds
    bool inTurn = true;          // no frame of the next source before the last of the first
};

// Plays a first source, attaches the next at `moment` and answers what the device played.
Heard attachAt(Moment moment) {
    const OutputDevice device =
        addOutputDevice("attach", 2, labels({kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
    auto engine = KWBass::initWithDelegate(nullptr);
    useDevice(engine, device.name);
    engine->setVolume(100);
    auto first = TestSource::open(levelsFile("attach-first", {kFirst, kFirst}, kFirstSeconds, kRate));
    auto next = TestSource::open(levelsFile("attach-next", {kNext, kNext}, kNextSeconds, kRate));
    EXPECT_TRUE(engine->attachSourceToMixer(first));
    const DWORD mixer = engine->outputMixerHandle();

    auto hold = std::make_unique<ClockHold>();  // on the engine's device, current since its mixer was made
    const DWORD mixTime = DWORD(BASS_SYNC_MIXTIME) | BASS_SYNC_ONETIME;
    if (moment == Moment::WhileTheFirstPlays)
        BASS_Mixer_ChannelSetSync(first->sourceHandle(), mixTime | BASS_SYNC_POS,
                                  BASS_ChannelSeconds2Bytes(first->sourceHandle(), kFirstSeconds / 4), ClockHold::reach,
                                  hold.get());
    else if (moment == Moment::AfterItsEndIsMixed)
        BASS_ChannelSetSync(mixer, mixTime | BASS_SYNC_END, 0, ClockHold::reach, hold.get());
    engine->play();

    if (moment == Moment::AfterItsEndIsHeard) {
        // The mixer starts on another queue: stopped once the first source was heard to its end.
        EXPECT_TRUE(drainUntil([&] {
            return BASS_Mixer_ChannelGetPosition(first->sourceHandle(), BASS_POS_BYTE) ==
                       BASS_ChannelGetLength(first->sourceHandle(), BASS_POS_BYTE) &&
                   BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED;
        }));
        EXPECT_TRUE(engine->attachSourceToMixer(next));
    } else {
        EXPECT_TRUE(drainUntil([&] { return hold->reached(); }));
        hold->hold();
        EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING)) << "the first source's end is not heard yet";
        EXPECT_TRUE(engine->attachSourceToMixer(next));
        hold->release();
    }
    EXPECT_EQ(engine->bassState(), KWBassStatePlaying);
    EXPECT_TRUE(drainUntil([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    EXPECT_EQ(BASS_Mixer_ChannelGetPosition(next->sourceHandle(), BASS_POS_BYTE),
              BASS_ChannelGetLength(next->sourceHandle(), BASS_POS_BYTE))
        << "the mixer plays until the next source's end is heard";

    hold.reset();
    first.reset();
    next.reset();
    engine.reset();  // frees the device: its file is complete
    Heard heard;
    const std::vector<std::vector<float>> channels = perChannel(readOutput(device.output.c_str()), 2);
    for (size_t i = 0; i < channels[0].size(); ++i) {
        const float level = channels[0][i];
        heard.inTurn = heard.inTurn && !(heard.next > 0 && (level == kFirst || level == kFirst + kNext));
        heard.first += level == kFirst || level == kFirst + kNext;
        heard.next += level == kNext || level == kFirst + kNext;
    }
    KWScriptedDeviceRemove(device.id);
    return heard;
}

TEST(AttachToMixer, ASourceAttachedAroundTheEndOfTheOneBeforeIsHeardWhole) {
    kw::LogCapture quiet;  // the engine's start-up lines
    const struct {
        const char* what;
        Moment moment;
    } cases[] = {
        {"while the first source plays", Moment::WhileTheFirstPlays},
        {"after the mixer's end is mixed, before it is heard", Moment::AfterItsEndIsMixed},
        {"after the mixer's end is heard", Moment::AfterItsEndIsHeard},
    };
    for (const auto& c : cases) {
        const Heard heard = attachAt(c.moment);
        EXPECT_EQ(heard.first, size_t(kFirstSeconds * kRate)) << c.what << ": all of the first source";
        EXPECT_EQ(heard.next, size_t(kNextSeconds * kRate)) << c.what << ": all of the next source";
        if (c.moment != Moment::WhileTheFirstPlays) EXPECT_TRUE(heard.inTurn) << c.what << ": the next after the first";
    }
}

}  // namespace

// Started before its first track is applied (the host's play, then its request at once, as a
// player starts up): the output mixer starts with no source and ends at once, and the track is
// attached around that end, before or after it is heard. Each time the track is heard whole.
TEST(AttachToMixer, ATrackRequestedJustAfterThePlayIsHeardWhole) {
    kw::LogCapture quiet;
    constexpr double kSeconds = 0.25;
    const std::string path = levelsFile("attach-request", {kNext, kNext}, kSeconds, kRate);
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const OutputDevice device =
            addOutputDevice("request", 2, labels({kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
        auto engine = KWBass::initWithDelegate(nullptr);
        useDevice(engine, device.name);
        engine->setVolume(100);
        engine->play();
        engine->playURL(kw::URL::fileURLWithPath(path), std::make_shared<kw::Object>());
        // Without a host to ask for the next track, the engine stops once the track's end is
        // heard; one that stays silent while it plays never gets there.
        EXPECT_TRUE(drainUntil([&] { return engine->bassState() == KWBassStateStopped; }, 10s))
            << "the track played to its end; mixer " << BASS_ChannelIsActive(engine->outputMixerHandle());
        engine.reset();  // frees the device: its file is complete
        size_t heard = 0;
        const std::vector<float> out = readOutput(device.output.c_str());
        for (size_t i = 0; i < out.size(); i += 2) heard += out[i] == kNext;
        EXPECT_EQ(heard, size_t(kSeconds * kRate)) << "all of the track";
        KWScriptedDeviceRemove(device.id);
    }
}
