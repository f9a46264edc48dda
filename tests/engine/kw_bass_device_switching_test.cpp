// The engine's output device: switches (serialised, with their fallback), the device
// manager's reports and exclusive use, against scripted devices of the device model and a
// second process that holds a device.
#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSourceFile.h"
#include "engine/KWDeviceManager.h"
#include "platform/audio/audiolib.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/ScriptedDevices.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "tests/engine/engine_test_util.h"
#include "tests/platform/coreaudio/hog_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string uniqueName(const std::string& stem) {
    static int counter = 0;
    return stem + " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

struct Device {
    std::string name;
    std::string uid;
    AudioObjectID id = kAudioObjectUnknown;
    std::shared_ptr<KWBassAudioDevice> object() const { return KWBassAudioDevice::initWithDeviceIndex(id); }
};

Device addDevice(const std::string& stem, const std::function<void(ScriptedDevice&)>& edit = {}) {
    Device d{uniqueName(stem), "", kAudioObjectUnknown};
    d.uid = "kwsw-" + d.name;
    ScriptedDevice description;
    description.name = d.name;
    description.uid = d.uid;
    if (edit) edit(description);
    d.id = KWScriptedDeviceAdd(description);
    EXPECT_NE(d.id, kAudioObjectUnknown);
    return d;
}

using kw::test::initialisedDevices;
using Names = std::vector<std::string>;

const AudioChannelLabel L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right;

class Reports final : public KWBassPlayDelegate {
public:
    uint32_t implementedReports() const override {
        return PlaybackStateChanged | ReportsHeadphoneJackDisconnection | ReportsDeviceLayoutChange;
    }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
    void bassPlaybackStateChanged(const Bass& bass) override { states.push_back(bass->bassState()); }
    void bassReportsHeadphoneJackDisconnection(const Bass&) override { ++jack; }
    void bassReportsDeviceLayoutChange(const Bass&) override { ++layout; }
    std::vector<KWBassState> states;
    int jack = 0;
    int layout = 0;
};

// An engine whose publications of "currentAudioDevice" are counted.
struct EngineFixture {
    EngineFixture() {
        observation = engine->addObserver("currentAudioDevice", [this](const kw::KeyValueChange&) { ++published; });
    }
    ~EngineFixture() {
        observation.reset();
        engine.reset();
        kw_dispatch_main_drain(20ms);
    }
    // Waits until `count` publications in all were made.
    bool waitForPublished(int count) {
        return kw_dispatch_main_drain(20s, [&] { return published >= count; });
    }
    std::string current() const {
        return engine->currentAudioDevice() ? engine->currentAudioDevice()->deviceName() : "(none)";
    }

    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<KWBass> engine = KWBass::initWithDelegate(reports);
    int published = 0;
    kw::KeyValueObservationRef observation;
};

// A stereo float WAV whose left channel counts the frames (frame i holds i / frames) and whose
// right channel is its negative: any stretch of it tells where in the track it was taken.
std::string countingTrack(double seconds) {
    const size_t frames = size_t(seconds * 44100);
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        samples[2 * i] = float(double(i) / double(frames));
        samples[2 * i + 1] = -samples[2 * i];
    }
    const std::string path = (kw::test::scratchDir() / ("counting-" + std::to_string(getpid()) + ".wav")).string();
    kw::test::writeWav(path, 44100, 2, samples);
    return path;
}

std::shared_ptr<KWBassSourceFile> openTrack(const std::string& path) {
    auto source = KWBassSourceFile::initWithURL(kw::URL::fileURLWithPath(path), false);
    EXPECT_TRUE(source) << path;
    return source;
}

// The engine's source is in the engine's mixer.
bool attachedToMixer(const std::shared_ptr<KWBass>& engine, const std::shared_ptr<KWBassSource>& source) {
    return source->sourceHandle() != 0 && engine->outputMixerHandle() != 0 &&
           BASS_Mixer_ChannelGetMixer(source->sourceHandle()) == engine->outputMixerHandle();
}

TEST(KWBassDeviceSwitching, OverlappingSwitchesEndOnTheLatestRequestWithOneDeviceInitialised) {
    const Device a = addDevice("A"), b = addDevice("B"), c = addDevice("C"), held = addDevice("Held");
    HogProcess other(held.uid);
    ASSERT_TRUE(other.took());

    struct Case {
        const char* what;
        std::vector<Device> requests;
        std::string ends;
    } cases[] = {
        {"three at once", {b, c, b}, b.name},
        {"the last one unusable: back to the device published before", {c, held}, a.name},
        {"the same device twice", {c, c}, c.name},
    };
    const std::string track = countingTrack(6);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EngineFixture f;
        f.engine->setCurrentAudioDevice(a.object());
        ASSERT_TRUE(f.waitForPublished(1));
        ASSERT_EQ(initialisedDevices(), Names{a.name});
        auto source = openTrack(track);
        f.engine->setCurrentSourceInternal(source);

        // No main-queue turn between the requests: each later one comes while a switch is under way.
        for (const auto& device : test.requests) f.engine->setCurrentAudioDevice(device.object());
        ASSERT_TRUE(f.waitForPublished(2));
        kw_dispatch_main_drain(100ms);
        EXPECT_EQ(f.published, 2);  // one publication, of the device the last request ended on
        EXPECT_EQ(f.current(), test.ends);
        EXPECT_EQ(initialisedDevices(), Names{test.ends});
        // The main thread addresses the published device, and the mixer and the source's
        // decoder live on it.
        EXPECT_EQ(BASS_GetDevice(), DWORD(f.engine->currentAudioDevice()->bassDeviceIndex()));
        EXPECT_TRUE(attachedToMixer(f.engine, source));
    }
    EXPECT_EQ(initialisedDevices(), Names{});
}

TEST(KWBassDeviceSwitching, AfterAFallbackTheManagerRetriesTheWantedDevice) {
    const Device good = addDevice("Good"), wanted = addDevice("Wanted");
    EngineFixture f;
    auto manager = f.engine->deviceManager();
    manager->setAudioDeviceOutputName(good.name);
    ASSERT_TRUE(f.waitForPublished(1));

    auto other = std::make_unique<HogProcess>(wanted.uid);
    ASSERT_TRUE(other->took());
    manager->setAudioDeviceOutputName(wanted.name);
    ASSERT_TRUE(f.waitForPublished(2));
    EXPECT_EQ(f.current(), good.name);
    ASSERT_TRUE(manager->currentAudioDevice());
    EXPECT_EQ(manager->currentAudioDevice()->deviceName(), good.name);
    EXPECT_EQ(initialisedDevices(), Names{good.name});

    // The other process lets go: the next pass asks for the wanted device, which now works.
    other.reset();
    manager->audioConfiguration();
    ASSERT_TRUE(f.waitForPublished(3));
    EXPECT_EQ(f.current(), wanted.name);
    EXPECT_EQ(manager->currentAudioDevice()->deviceName(), wanted.name);
    EXPECT_EQ(initialisedDevices(), Names{wanted.name});
}

TEST(KWBassDeviceSwitching, ASwitchThatFailsPublishesThePreviousDeviceAgainWithWhatWasAttached) {
    const Device previous = addDevice("Previous");
    const Device held = addDevice("Held Elsewhere");
    // Listed and usable, but its output cannot be opened: the library fails to initialise it.
    const Device broken = addDevice("Broken", [](ScriptedDevice& d) { d.output = "/nonexistent/kw/broken.wav"; });
    HogProcess other(held.uid);
    ASSERT_TRUE(other.took());

    struct Case {
        const char* what;
        Device device;
        std::string logged;  // empty: the failure is silent
    } cases[] = {
        {"a device the library lists as disabled", held, ""},
        {"a device the library cannot initialise", broken, "Unable to initialize BASS, errorcode: BASS_ERROR_DEVICE"},
    };
    const std::string track = countingTrack(6);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EngineFixture f;
        f.engine->setCurrentAudioDevice(previous.object());
        ASSERT_TRUE(f.waitForPublished(1));
        const auto before = f.engine->currentAudioDevice();
        auto source = openTrack(track);
        f.engine->setCurrentSourceInternal(source);
        f.engine->setCurrentSource(source);
        f.engine->setCurrentPosition(1.5);

        kw::LogCapture log;
        f.engine->setCurrentAudioDevice(test.device.object());
        ASSERT_TRUE(f.waitForPublished(2));  // the previous device, notified again
        EXPECT_EQ(f.engine->currentAudioDevice(), before);
        EXPECT_EQ(initialisedDevices(), Names{previous.name});
        EXPECT_EQ(BASS_GetDevice(), DWORD(before->bassDeviceIndex()));
        EXPECT_TRUE(attachedToMixer(f.engine, source));
        EXPECT_NEAR(f.engine->currentPosition(), 1.5, 0.1);
        if (test.logged.empty())
            EXPECT_FALSE(log.contains("Unable to initialize BASS"));
        else
            EXPECT_TRUE(log.contains(test.logged));
    }
}

TEST(KWBassDeviceSwitching, TheNewDeviceIsSetToTheRateInForce) {
    // The rate a device was set up at, as the device model reads it back and as the library
    // plays at it.
    struct Case {
        const char* what;
        int64_t fixedRate;      // 0: none
        Float64 nominalBefore;  // the new device's rate before the switch
        Float64 heard;
    } cases[] = {
        {"the previous device's rate", 0, 48000, 44100},
        {"the engine's fixed rate", 48000, 44100, 48000},
        {"a fixed rate the new device does not offer: it keeps its own", 96000, 44100, 44100},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const Device from = addDevice("Rate From", [](ScriptedDevice& d) {
            d.rates = {44100, 48000, 96000};
            d.rate = 44100;
        });
        const Device to = addDevice("Rate To", [&](ScriptedDevice& d) {
            d.rates = {44100, 48000};
            d.rate = test.nominalBefore;
        });
        // Chosen by name, as a host does: setting a device's rate starts a pass of the manager,
        // which must find the device it chose.
        EngineFixture f;
        f.engine->deviceManager()->setAudioDeviceOutputName(from.name);
        ASSERT_TRUE(f.waitForPublished(1));
        if (test.fixedRate) f.engine->setAudioSampleRate(test.fixedRate);

        kw::LogCapture log;
        f.engine->deviceManager()->setAudioDeviceOutputName(to.name);
        ASSERT_TRUE(f.waitForPublished(2));
        ASSERT_EQ(f.current(), to.name);
        const auto device = f.engine->currentAudioDevice();
        EXPECT_EQ(device->sampleRate(), int64_t(test.heard));
        BASS_INFO info{};
        ASSERT_TRUE(BASS_GetInfo(&info));
        EXPECT_EQ(info.freq, DWORD(test.heard));
        const std::string refused = "Couldn't set sample rate: " + std::to_string(test.fixedRate) +
                                    " to device: " + device->description() +
                                    " current samplerate: " + std::to_string(int(test.heard));
        EXPECT_EQ(log.contains(refused), test.fixedRate == 96000) << refused;
    }
}

// The devices described in switching-devices.json.
constexpr const char* kDesk = "Switching Desk";
constexpr const char* kShelf = "Switching Shelf";

TEST(KWBassDeviceSwitching, TheSystemDefaultDeviceIsFollowed) {
    ASSERT_TRUE(KWScriptedSetDefaultDevice(KWAudioDeviceWithUID("kwsw-desk")));
    EngineFixture f;
    f.engine->deviceManager()->setAudioDeviceOutputName("System default");
    ASSERT_TRUE(f.waitForPublished(1));
    EXPECT_EQ(f.current(), kDesk);

    // The user picks another default device: the manager's pass reports it, the engine switches.
    const int passes = f.reports->layout;
    ASSERT_TRUE(KWScriptedSetDefaultDevice(KWAudioDeviceWithUID("kwsw-shelf")));
    ASSERT_TRUE(f.waitForPublished(2));
    EXPECT_GT(f.reports->layout, passes);
    EXPECT_EQ(f.current(), kShelf);
    EXPECT_EQ(initialisedDevices(), Names{kShelf});
    ASSERT_TRUE(KWScriptedSetDefaultDevice(KWAudioDeviceWithUID("kwsw-desk")));
    ASSERT_TRUE(f.waitForPublished(3));
    EXPECT_EQ(f.current(), kDesk);
}

TEST(KWBassDeviceSwitching, ADeviceAlreadyInitialisedIsTakenAsItIsAndTheOldOneIsFreed) {
    EngineFixture f;
    f.engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(KWAudioDeviceWithUID("kwsw-desk")));
    ASSERT_TRUE(f.waitForPublished(1));
    auto shelf = KWBassAudioDevice::initWithDeviceIndex(KWAudioDeviceWithUID("kwsw-shelf"));
    // Initialised by someone else on the main thread, which now addresses that device: the
    // switch still frees the engine's own.
    ASSERT_TRUE(BASS_Init(int(shelf->bassDeviceIndex()), 44100, 0, nullptr, nullptr));
    kw::LogCapture log;
    f.engine->setCurrentAudioDevice(shelf);
    ASSERT_TRUE(f.waitForPublished(2));
    EXPECT_EQ(f.current(), kShelf);
    EXPECT_FALSE(log.contains("Unable to initialize BASS"));
    EXPECT_EQ(initialisedDevices(), Names{kShelf});
}

TEST(KWBassDeviceSwitching, AFirstSwitchThatFailsPublishesNoDevice) {
    const Device held = addDevice("Held First");
    HogProcess other(held.uid);
    ASSERT_TRUE(other.took());
    EngineFixture f;
    kw::LogCapture log;
    f.engine->deviceManager()->setAudioDeviceOutputName(held.name);
    ASSERT_TRUE(f.waitForPublished(1));
    EXPECT_EQ(f.current(), "(none)");
    EXPECT_FALSE(f.engine->deviceManager()->currentAudioDevice());
    // Not even the library's silent device.
    EXPECT_EQ(initialisedDevices(), Names{});
    EXPECT_TRUE(
        log.contains("Unable to set up audio device " + held.name + " and there is no previous device to return to"));
    EXPECT_FALSE(log.contains("Unable to initialize BASS"));  // an unusable device fails silently
}

TEST(KWBassDeviceSwitching, AnEngineReleasedDuringASwitchLeavesNoDeviceInitialised) {
    const Device a = addDevice("Released");
    auto f = std::make_unique<EngineFixture>();
    f->engine->setCurrentAudioDevice(a.object());
    // The worker has set the device up; its end on the main queue is still to come.
    for (int i = 0; i < 20000 && initialisedDevices() != Names{a.name}; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(initialisedDevices(), Names{a.name});
    std::weak_ptr<KWBass> weak = f->engine;
    f.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(kw_dispatch_main_drain(20s, [] { return initialisedDevices().empty(); }));
}

// ---- what playing changes: the jack report and exclusive use ------------------------------

// Another process tries to take the device: it cannot while this one holds it.
bool anotherProcessCanTake(const Device& device) { return HogProcess(device.uid).took(); }

TEST(KWBassDeviceSwitching, AnUnpluggedJackIsReportedOnlyWhilePlaying) {
    struct Case {
        const char* what;
        bool playing;
        int reports;
    } cases[] = {
        {"paused: nothing", false, 0},
        {"playing: once each time it is unplugged", true, 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const Device phones = addDevice("Phones", [](ScriptedDevice& d) { d.jack = true; });
        EngineFixture f;
        f.engine->deviceManager()->setAudioDeviceOutputName(phones.name);
        ASSERT_TRUE(f.waitForPublished(1));
        if (test.playing) f.engine->play();
        ASSERT_EQ(f.engine->isPlaying(), test.playing);
        const int passes = f.reports->layout;
        // Unplugged, plugged in again, unplugged once more, with a pass of the manager after each.
        for (bool connected : {false, true, false}) {
            ASSERT_TRUE(KWScriptedDeviceChange(phones.id, [&](ScriptedDevice& d) { d.jack = connected; }));
            f.engine->deviceManager()->audioConfiguration();
        }
        EXPECT_EQ(f.reports->jack, test.reports);
        EXPECT_EQ(f.reports->layout, passes + 3);  // the layout report ends every pass
    }
}

TEST(KWBassDeviceSwitching, AutoHogWhilePausedOnlyStoresTheSetting) {
    const Device desk = addDevice("Paused Hog");
    EngineFixture f;
    f.engine->setCurrentAudioDevice(desk.object());
    ASSERT_TRUE(f.waitForPublished(1));
    ASSERT_FALSE(f.engine->currentAudioDevice()->isSystemDefault());
    int heard = 0;
    auto observation =
        f.engine->addObserver("audioDeviceAutoHogingEnabled", [&](const kw::KeyValueChange&) { ++heard; });
    f.engine->setAudioDeviceAutoHogingEnabled(true);
    EXPECT_TRUE(f.engine->audioDeviceAutoHogingEnabled());
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(anotherProcessCanTake(desk));  // nothing was taken
}

TEST(KWBassDeviceSwitching, AutoHogWhilePlayingTakesAndGivesBackAtOnceButNeverTheDefaultDevice) {
    struct Case {
        const char* what;
        bool systemDefault;
        bool taken;  // while the setting is on
    } cases[] = {
        {"a device that is not the system default", false, true},
        {"the system default device", true, false},
    };
    const AudioObjectID usualDefault = KWAudioDeviceWithUID("kwsw-desk");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const Device device = addDevice("Hog Target");
        if (test.systemDefault) {
            ASSERT_TRUE(KWScriptedSetDefaultDevice(device.id));
        }
        {
            EngineFixture f;
            f.engine->deviceManager()->setAudioDeviceOutputName(device.name);
            ASSERT_TRUE(f.waitForPublished(1));
            ASSERT_EQ(f.current(), device.name);
            ASSERT_EQ(f.engine->currentAudioDevice()->isSystemDefault(), test.systemDefault);
            f.engine->play();
            ASSERT_TRUE(f.engine->isPlaying());
            EXPECT_TRUE(anotherProcessCanTake(device));

            for (bool enabled : {true, false, true}) {
                f.engine->setAudioDeviceAutoHogingEnabled(enabled);
                EXPECT_EQ(anotherProcessCanTake(device), !(enabled && test.taken)) << "enabled " << enabled;
            }
        }
        // Released: the device is free again.
        EXPECT_TRUE(anotherProcessCanTake(device));
        if (test.systemDefault) {
            ASSERT_TRUE(KWScriptedSetDefaultDevice(usualDefault));
        }
        kw_dispatch_main_drain(20ms);
    }
}

// ---- what was attached goes on on the new device -------------------------------------------

TEST(KWBassDeviceSwitching, WhilePausedTheSourceIsAttachedOnTheNewDeviceWhereItWas) {
    const kw::test::OutputDevice first = kw::test::addOutputDevice("paused-first", 2, kw::test::labels({L, R}));
    const kw::test::OutputDevice second = kw::test::addOutputDevice("paused-second", 2, kw::test::labels({R, L}));
    EngineFixture f;
    f.engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(first.id));
    ASSERT_TRUE(f.waitForPublished(1));
    auto source = openTrack(countingTrack(6));
    f.engine->setCurrentSourceInternal(source);
    f.engine->setCurrentSource(source);
    f.engine->setCurrentPosition(2.5);
    ASSERT_NEAR(f.engine->currentPosition(), 2.5, 0.01);
    const uint32_t oldChannel = source->sourceHandle();
    const auto states = f.reports->states;

    f.engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(second.id));
    // At once: no mixer, nothing decoding, the old device free.
    EXPECT_EQ(f.engine->outputMixerHandle(), 0u);
    ASSERT_TRUE(f.waitForPublished(2));
    EXPECT_EQ(f.current(), second.name);
    EXPECT_EQ(f.engine->bassState(), KWBassStatePaused);
    EXPECT_EQ(f.reports->states, states);  // nothing to report: it was paused and stays so
    EXPECT_EQ(f.engine->currentSourceInternal(), source);
    EXPECT_NE(source->sourceHandle(), oldChannel);
    EXPECT_TRUE(attachedToMixer(f.engine, source));
    EXPECT_NEAR(f.engine->currentPosition(), 2.5, 0.1);
    // The new device swaps its speakers: the source is routed for it.
    ASSERT_TRUE(source->mixerMatrix());
    EXPECT_EQ(source->mixerMatrix()->valueAtRow(0, 1), 1.0);
    // The mixer and its source live on the one device left initialised.
    EXPECT_EQ(initialisedDevices(), Names{second.name});
}

TEST(KWBassDeviceSwitching, TheWorkerRebuildsTheSourceItWasGivenAndOnlyThatOneGoesBack) {
    const kw::test::OutputDevice first = kw::test::addOutputDevice("captured-first", 2, kw::test::labels({L, R}));
    const kw::test::OutputDevice second = kw::test::addOutputDevice("captured-second", 2, kw::test::labels({L, R}));
    EngineFixture f;
    f.engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(first.id));
    ASSERT_TRUE(f.waitForPublished(1));
    const std::string path = countingTrack(3);
    auto attached = openTrack(path);
    auto replacement = openTrack(path);
    f.engine->setCurrentSourceInternal(attached);
    const uint32_t oldChannel = attached->sourceHandle();

    f.engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(second.id));
    // The main queue goes on while the worker runs: another source becomes the attached one.
    f.engine->setCurrentSourceInternal(replacement);
    const uint32_t replacementChannel = replacement->sourceHandle();
    ASSERT_TRUE(f.waitForPublished(2));
    // The worker made the captured source's decoder anew, and left the other one alone...
    EXPECT_NE(attached->sourceHandle(), oldChannel);
    BASS_CHANNELINFO info{};
    EXPECT_TRUE(BASS_ChannelGetInfo(attached->sourceHandle(), &info));
    // The replacement, applied while the switch ran, plays on the new device: left alone when it
    // was made there already, else made anew there once the device is published (the old
    // decoder freed), as any track applied during a switch.
    EXPECT_TRUE(
        kw_dispatch_main_drain(20s, [&] { return BASS_ChannelGetInfo(replacement->sourceHandle(), &info) != 0; }));
    if (replacement->sourceHandle() != replacementChannel) {
        EXPECT_FALSE(BASS_ChannelGetInfo(replacementChannel, &info)) << "the old decoder is freed";
    }
    // ...and the rebuilt source was not put back in place of the current one.
    EXPECT_EQ(f.engine->currentSourceInternal(), replacement);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(attached->sourceHandle()), 0u);
}

// ---- the current device's speaker layout ----------------------------------------------------

TEST(KWBassDeviceLayout, OnlyALayoutChangeOfTheCurrentDeviceReroutes) {
    const kw::test::OutputDevice before = kw::test::addOutputDevice("layout-before", 2, kw::test::labels({L, R}));
    const kw::test::OutputDevice after = kw::test::addOutputDevice("layout-after", 2, kw::test::labels({L, R}));
    EngineFixture f;
    f.engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(before.id));
    ASSERT_TRUE(f.waitForPublished(1));
    const auto old = f.engine->currentAudioDevice();
    f.engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(after.id));
    ASSERT_TRUE(f.waitForPublished(2));

    auto source = kw::test::TestSource::open(kw::test::levelsFile("layout-levels", {0.4f, 0.2f}, 5));
    f.engine->setCurrentSourceInternal(source);
    ASSERT_FALSE(source->mixerMatrix());
    int routed = 0;
    auto routing = source->addObserver("mixerMatrix", [&](const kw::KeyValueChange&) { ++routed; });
    int postedByOld = 0;
    auto posts = kw::NotificationCenter::defaultCenter().addObserver(
        kKWNumberOfChannelsInDesiredLayoutConfigurationNotification, old, nullptr,
        [&](const kw::Notification&) { ++postedByOld; });

    // The device used before the switch still posts; the engine no longer listens to it.
    ASSERT_TRUE(KWScriptedDeviceChange(before.id, [](ScriptedDevice& d) { d.layout = kw::test::labels({R, L}); }));
    ASSERT_TRUE(kw_dispatch_main_drain(20s, [&] { return postedByOld > 0; }));
    kw_dispatch_main_drain(100ms);
    EXPECT_EQ(routed, 0);
    EXPECT_FALSE(source->mixerMatrix());

    ASSERT_TRUE(KWScriptedDeviceChange(after.id, [](ScriptedDevice& d) { d.layout = kw::test::labels({R, L}); }));
    ASSERT_TRUE(kw_dispatch_main_drain(20s, [&] { return source->mixerMatrix() != nullptr; }));
    ASSERT_EQ(source->mixerMatrix()->rows(), 2u);
    EXPECT_EQ(source->mixerMatrix()->valueAtRow(0, 1), 1.0);
    EXPECT_EQ(source->mixerMatrix()->valueAtRow(1, 0), 1.0);
    kw::NotificationCenter::defaultCenter().removeObserver(posts);
}

TEST(KWBassDeviceLayout, ReleaseEndsTheObservation) {
    auto& center = kw::NotificationCenter::defaultCenter();
    const size_t observers = center.observerCount(kKWNumberOfChannelsInDesiredLayoutConfigurationNotification);
    const kw::test::OutputDevice device = kw::test::addOutputDevice("layout-release", 2, kw::test::labels({L, R}));
    auto f = std::make_unique<EngineFixture>();
    f->engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(device.id));
    ASSERT_TRUE(f->waitForPublished(1));
    const auto current = f->engine->currentAudioDevice();
    EXPECT_EQ(center.observerCount(kKWNumberOfChannelsInDesiredLayoutConfigurationNotification), observers + 1);
    // A source the engine routed, which a layout change heard by the engine would route anew.
    auto source = kw::test::TestSource::open(kw::test::levelsFile("release-levels", {0.4f, 0.2f}, 5));
    f->engine->setCurrentSourceInternal(source);
    const KWMatrixRef routing = source->mixerMatrix();
    int routed = 0;
    auto routings = source->addObserver("mixerMatrix", [&](const kw::KeyValueChange&) { ++routed; });
    f.reset();
    EXPECT_EQ(center.observerCount(kKWNumberOfChannelsInDesiredLayoutConfigurationNotification), observers);
    // The device lives on and posts; nobody is left to hear it: the source stays routed as it was.
    int posted = 0;
    auto posts = center.addObserver(kKWNumberOfChannelsInDesiredLayoutConfigurationNotification, current, nullptr,
                                    [&](const kw::Notification&) { ++posted; });
    ASSERT_TRUE(KWScriptedDeviceChange(device.id, [](ScriptedDevice& d) { d.layout = kw::test::labels({R, L}); }));
    ASSERT_TRUE(kw_dispatch_main_drain(20s, [&] { return posted > 0; }));
    kw_dispatch_main_drain(100ms);
    EXPECT_EQ(routed, 0);
    EXPECT_EQ(source->mixerMatrix(), routing);
    center.removeObserver(posts);
}

}  // namespace
