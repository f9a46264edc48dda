// The device manager's choice of device and its reports, against scripted devices; and the
// engine's current device, whose exclusive use ends with the engine.
#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassAudioDeviceSource.h"
#include "engine/KWDeviceManager.h"
#include "platform/audio/audiolib.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/ScriptedDevices.h"
#include "platform/foundation/log.h"
#include "tests/platform/coreaudio/hog_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

using namespace std::chrono_literals;

namespace {

// The process id and a counter give names such as "Desk 4242-1". Tests look devices up by name and
// mostly leave them in the model, so a repeated name could find a device of an earlier test.
std::string uniqueName(const std::string& stem) {
    static int counter = 0;
    return stem + " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Adds an output device to the model and returns its id. The uid is "kwdm-" plus the name, a form
// that the exclusive use tests build again to address the same device. The edit runs last and can
// therefore override the name, the uid or other fields.
AudioObjectID addDevice(const std::string& name, const std::function<void(ScriptedDevice&)>& edit = nullptr) {
    ScriptedDevice d;
    d.name = name;
    d.uid = "kwdm-" + name;
    if (edit) edit(d);
    AudioObjectID id = KWScriptedDeviceAdd(d);
    EXPECT_NE(id, kAudioObjectUnknown);
    return id;
}

// Every report in order: "changed NAME" (or "changed none"), "jack", "layout", "completion".
class RecordingManagerDelegate final : public KWDeviceManagerDelegate {
public:
    void deviceManagerReportsHeadphoneJackStateChange(const std::shared_ptr<KWDeviceManager>&, bool state) override {
        // The state is kept in the text, so a report with false would show up as "jack NO" and
        // fail the comparison.
        reports.push_back(state ? "jack" : "jack NO");
    }
    void deviceManagerChangedCurrentAudioDevice(const std::shared_ptr<KWDeviceManager>& manager,
                                                const std::shared_ptr<KWBassAudioDevice>& device) override {
        reports.push_back("changed " + (device ? device->deviceName() : std::string("none")));
        EXPECT_EQ(manager->currentAudioDevice(), device);  // already current when told
        // Runs in the middle of the manager's pass, which lets a test change the devices before
        // the pass has finished.
        if (onChange) onChange();
    }
    void deviceManagerChangedDeviceLayout(const std::shared_ptr<KWDeviceManager>&) override {
        reports.push_back("layout");
    }
    // Hands over the reports and leaves the list empty, so each comparison covers just what
    // happened since the last one.
    std::vector<std::string> take() { return std::exchange(reports, {}); }

    std::vector<std::string> reports;
    std::function<void()> onChange;
};

// Joins a manager to a recording delegate and logs the completion block in the same list, which
// makes its order relative to the delegate reports testable. The block captures this fixture, so
// the fixture must not be copied or moved while the manager can call it.
struct ManagerFixture {
    ManagerFixture() {
        manager->setDelegate(delegate);
        manager->setCompletionBlock([this] { delegate->reports.push_back("completion"); });
    }
    std::shared_ptr<RecordingManagerDelegate> delegate = std::make_shared<RecordingManagerDelegate>();
    // Declared after the delegate, so the manager is destroyed first and the fixture's delegate is
    // still there while it goes.
    std::shared_ptr<KWDeviceManager> manager = KWDeviceManager::init();
};

using Reports = std::vector<std::string>;

// Shelf is made the default and Desk is chosen by name, so a fallback can be told apart from a
// match.
TEST(KWDeviceManager, ChoosesByNameFallsBackToTheDefaultAndReportsInOrder) {
    const std::string desk = uniqueName("Desk"), shelf = uniqueName("Shelf"), mic = uniqueName("Mic");
    addDevice(desk);
    AudioObjectID shelfID = addDevice(shelf);
    // Without channels the device is no output device, and the list checked below must leave it
    // out.
    addDevice(mic, [](ScriptedDevice& d) { d.channels = 0; });
    ASSERT_TRUE(KWScriptedSetDefaultDevice(shelfID));
    ManagerFixture f;
    // Creating the manager and setting its delegate does not run a pass: there is no mode, device
    // or list until an output name is set.
    EXPECT_EQ(f.manager->audioChannelsMode(), -1);
    EXPECT_FALSE(f.manager->currentAudioDevice());
    EXPECT_TRUE(f.manager->audioDevices().empty());

    f.manager->setAudioDeviceOutputName(desk);
    EXPECT_EQ(f.delegate->take(), (Reports{"changed " + desk, "layout", "completion"}));
    // Output devices only, in the model's order; the current one is one of them.
    std::vector<std::string> names;
    for (const auto& device : f.manager->audioDevices()) names.push_back(device->deviceName());
    EXPECT_EQ(std::count(names.begin(), names.end(), mic), 0);
    ASSERT_EQ(std::count(names.begin(), names.end(), desk), 1);
    // Desk was added before Shelf, so it must come first.
    EXPECT_LT(std::find(names.begin(), names.end(), desk), std::find(names.begin(), names.end(), shelf));
    EXPECT_EQ(f.manager->currentAudioDevice(), f.manager->audioDeviceWithName(desk));

    struct Step {
        std::optional<std::string> name;
        Reports reports;
    };
    // Each step starts from the device the previous one left. Desk is current at first, so "System
    // default" moves to Shelf, and asking again changes nothing. After Desk is chosen again, the
    // unknown name falls back to Shelf with a change report; the missing name then also means
    // Shelf, so that report is absent.
    const Step steps[] = {
        {"System default", {"changed " + shelf, "layout", "completion"}},
        {"System default", {"layout", "completion"}},  // already current: no change report
        {desk, {"changed " + desk, "layout", "completion"}},
        {uniqueName("Nowhere"), {"changed " + shelf, "layout", "completion"}},  // unknown name: the default
        {std::nullopt, {"layout", "completion"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name.value_or("(none)"));
        auto before = f.manager->currentAudioDevice();
        f.manager->setAudioDeviceOutputName(step.name);
        EXPECT_EQ(f.delegate->take(), step.reports);
        // Two reports mean that "changed" is missing, and then the manager must have kept the very
        // object it had.
        if (step.reports.size() == 2) {
            EXPECT_EQ(f.manager->currentAudioDevice(), before);  // the same object
        }
    }
}

TEST(KWDeviceManager, FollowsTheDefaultDeviceAndTheDeviceListUntilReleased) {
    const AudioObjectPropertyAddress defaultDevice{kAudioHardwarePropertyDefaultOutputDevice,
                                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress deviceList{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    // Counts are compared with this baseline rather than with zero, since other listeners may
    // exist. It also serves for the device list, so both properties must start out with the same
    // number of listeners.
    const size_t listenersBefore = KWAudioObjectListenerCount(kAudioObjectSystemObject, defaultDevice);
    const std::string first = uniqueName("First"), second = uniqueName("Second");
    AudioObjectID firstID = addDevice(first);
    AudioObjectID secondID = addDevice(second);
    ASSERT_TRUE(KWScriptedSetDefaultDevice(firstID));
    kw_dispatch_main_drain(50ms);  // changes before the manager existed are nothing to it

    // Held by pointer so that the manager can be destroyed in the middle of the test.
    auto f = std::make_unique<ManagerFixture>();
    EXPECT_EQ(KWAudioObjectListenerCount(kAudioObjectSystemObject, defaultDevice, dispatch_get_main_queue()),
              listenersBefore + 1);
    EXPECT_EQ(KWAudioObjectListenerCount(kAudioObjectSystemObject, deviceList, dispatch_get_main_queue()),
              listenersBefore + 1);
    f->manager->setAudioDeviceOutputName("System default");
    EXPECT_EQ(f->delegate->take(), (Reports{"changed " + first, "layout", "completion"}));
    auto current = f->manager->currentAudioDevice();

    // The user picks another default device: the list is rebuilt and the new default reported.
    ASSERT_TRUE(KWScriptedSetDefaultDevice(secondID));
    // The listeners sit on the main queue, so the change is seen only while that queue is drained.
    // The wait ends with the third report, and ten seconds is the limit for a failure.
    ASSERT_TRUE(kw_dispatch_main_drain(10s, [&] { return f->delegate->reports.size() >= 3; }));
    EXPECT_EQ(f->delegate->take(), (Reports{"changed " + second, "layout", "completion"}));
    current = f->manager->currentAudioDevice();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->audioDeviceID(), secondID);

    // A device arrives: fresh objects in the list, but the current device stays the same object.
    const std::string third = uniqueName("Third");
    EXPECT_FALSE(f->manager->audioDeviceWithName(third));
    addDevice(third);
    // Two reports are enough to wait for here, since the current device does not change.
    ASSERT_TRUE(kw_dispatch_main_drain(10s, [&] { return f->delegate->reports.size() >= 2; }));
    EXPECT_EQ(f->delegate->take(), (Reports{"layout", "completion"}));
    EXPECT_EQ(f->manager->currentAudioDevice(), current);
    // After a rebuild the list and the current device can be different objects for the same
    // hardware, so compare device ids, not pointers, when matching them.
    EXPECT_NE(f->manager->audioDeviceWithName(second), current);
    EXPECT_TRUE(f->manager->audioDeviceWithName(third));

    // Released: both registrations are gone, and a later change reaches nobody.
    auto delegate = f->delegate;
    f.reset();
    EXPECT_EQ(KWAudioObjectListenerCount(kAudioObjectSystemObject, defaultDevice), listenersBefore);
    EXPECT_EQ(KWAudioObjectListenerCount(kAudioObjectSystemObject, deviceList), listenersBefore);
    ASSERT_TRUE(KWScriptedSetDefaultDevice(firstID));
    // There is no report to wait for, so a fixed time gives a stray notification the chance to
    // arrive.
    kw_dispatch_main_drain(200ms);
    EXPECT_TRUE(delegate->reports.empty());
}

// The jack report belongs to the step from plugged in to unplugged. A pass that finds the jack
// still out, or back in, reports only layout and completion.
TEST(KWDeviceManager, ReportsHeadphonesUnpluggedOnce) {
    const std::string phones = uniqueName("Phones"), speaker = uniqueName("Speaker");
    AudioObjectID phonesID = addDevice(phones, [](ScriptedDevice& d) { d.jack = true; });
    addDevice(speaker);
    ManagerFixture f;
    f.manager->setAudioDeviceOutputName(phones);
    EXPECT_TRUE(f.manager->currentDeviceIsJacked());
    // Drops the reports of the setup, so the first step compares only its own.
    f.delegate->take();

    // Changes the scripted jack only; the pass that notices it is started by hand in the loop
    // below.
    auto plug = [&](bool in) { KWScriptedDeviceChange(phonesID, [in](ScriptedDevice& d) { d.jack = in; }); };
    struct Step {
        const char* what;
        std::optional<bool> jack;  // none: leave it
        Reports reports;
        bool jacked;
    };
    const Step steps[] = {
        {"unplugged", false, {"jack", "layout", "completion"}, false},
        {"still unplugged", std::nullopt, {"layout", "completion"}, false},
        {"plugged back in", true, {"layout", "completion"}, true},
        {"unplugged again", false, {"jack", "layout", "completion"}, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.jack) plug(*step.jack);
        f.manager->audioConfiguration();
        EXPECT_EQ(f.delegate->take(), step.reports);
        EXPECT_EQ(f.manager->currentDeviceIsJacked(), step.jacked);
    }

    // The jack goes back in first, so the false result at the end must come from the switch to a
    // device without one.
    plug(true);
    f.manager->audioConfiguration();
    EXPECT_TRUE(f.manager->currentDeviceIsJacked());
    f.manager->setAudioDeviceOutputName(speaker);  // a device without a jack
    EXPECT_FALSE(f.manager->currentDeviceIsJacked());
}

// Choosing an output must leave the system default alone. Mine is the default while Theirs is
// chosen, and the callback makes Theirs the default during the pass; afterwards the default must
// be Mine again.
TEST(KWDeviceManager, PutsBackADefaultDeviceChangedDuringThePass) {
    const std::string mine = uniqueName("Mine"), theirs = uniqueName("Theirs");
    AudioObjectID mineID = addDevice(mine);
    AudioObjectID theirsID = addDevice(theirs);
    ASSERT_TRUE(KWScriptedSetDefaultDevice(mineID));
    ManagerFixture f;
    f.delegate->onChange = [&] { KWScriptedSetDefaultDevice(theirsID); };
    kw::LogCapture log;
    f.manager->setAudioDeviceOutputName(theirs);
    EXPECT_EQ(KWBassAudioDevice::getDefaultDeviceID(), mineID);
    auto lines = log.lines();
    auto warning =
        std::find(lines.begin(), lines.end(),
                  "During device update system default audio device was changed, but this shouldn't happen!");
    ASSERT_NE(warning, lines.end());
    // Guards the next line, which reads the entry after the warning and would run past the end if
    // the warning were the last one.
    ASSERT_NE(warning + 1, lines.end());
    EXPECT_EQ(*(warning + 1), "Changing it back");
    // Delivers the notifications queued by the default device changes while the fixture and its
    // callback still exist.
    kw_dispatch_main_drain(50ms);
}

// The wanted source is remembered by name and matched to the id in the device's list, so "Bedroom"
// becomes 2. A later pass applies it again if the device has moved to 1.
TEST(KWDeviceManager, SelectsTheWantedAirPlaySource) {
    AudioObjectID airplay = addDevice("AirPlay", [](ScriptedDevice& d) {
        // The name is fixed here because the test selects "AirPlay" by that name, so the process
        // id goes into the uid instead.
        d.uid = "kwdm-airplay-" + std::to_string(getpid());
        d.transportType = kAudioDeviceTransportTypeAirPlay;
        d.dataSources = {{1, "Kitchen"}, {2, "Bedroom"}};
        d.dataSource = 1;
    });
    ManagerFixture f;
    f.manager->setAudioDeviceOutputName("AirPlay");
    EXPECT_TRUE(f.manager->airplayDevicesAvailable());
    f.manager->setAirPlayAudioDeviceSource("Bedroom");
    EXPECT_EQ(KWScriptedDeviceGet(airplay)->dataSource, 2u);
    // Chosen elsewhere meanwhile: every pass selects the wanted source again.
    KWScriptedDeviceChange(airplay, [](ScriptedDevice& d) { d.dataSource = 1; });
    f.manager->audioConfiguration();
    EXPECT_EQ(KWScriptedDeviceGet(airplay)->dataSource, 2u);
    f.manager->setAirPlayAudioDeviceSource("Garage");  // no such source: nothing changes
    EXPECT_EQ(KWScriptedDeviceGet(airplay)->dataSource, 2u);
    // The fixed name must not stay in the model for later tests, so this device is taken out
    // again.
    KWScriptedDeviceRemove(airplay);
    kw_dispatch_main_drain(50ms);
}

// ---- the engine's current device ----------------------------------------------------------

class NoReports final : public KWBassPlayDelegate {
public:
    // Zero tells the engine that this delegate implements no reports, which leaves the tests with
    // the device handling alone.
    uint32_t implementedReports() const override { return 0; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
};

// Reads the owner straight from the device model instead of asking the engine. The value is the
// process id of the holder, or -1 when nobody has exclusive use; the starting 0 is neither.
SInt32 modelHogOwner(AudioObjectID device) {
    AudioObjectPropertyAddress hog{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput, 0};
    SInt32 owner = 0;
    UInt32 size = sizeof owner;
    EXPECT_EQ(AudioObjectGetPropertyData(device, &hog, 0, nullptr, &size, &owner), noErr);
    return owner;
}

// A failed query also gives 0, which looks the same as a device that is not initialized. The tests
// therefore see the init flag set before they expect it to be cleared.
DWORD libraryFlags(int64_t index) {
    BASS_DEVICEINFO info{};
    return BASS_GetDeviceInfo(DWORD(index), &info) ? info.flags : 0;
}

TEST(KWBassDevice, ReleaseGivesUpExclusiveUseOfTheCurrentDevice) {
    const std::string name = uniqueName("Engine Out");
    AudioObjectID id = addDevice(name);
    const std::string uid = "kwdm-" + name;
    auto engine = KWBass::initWithDelegate(std::make_shared<NoReports>());
    ASSERT_TRUE(engine);
    int published = 0;
    // Counts how often the property is published, so the test can tell one device change from
    // several.
    auto observation = engine->addObserver("currentAudioDevice", [&](const kw::KeyValueChange&) { ++published; });

    engine->deviceManager()->setAudioDeviceOutputName(name);
    // The manager's choice reaches the engine by way of the main queue, so the device is not there
    // until the queue has been drained.
    ASSERT_TRUE(kw_dispatch_main_drain(10s, [&] { return engine->currentAudioDevice() != nullptr; }));
    // This reference outlives the engine, and the device's index is needed after the release.
    auto device = engine->currentAudioDevice();
    EXPECT_EQ(device->audioDeviceID(), id);
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(libraryFlags(device->bassDeviceIndex()) & BASS_DEVICE_INIT);

    ASSERT_TRUE(engine->currentAudioDevice()->hogDevice());
    EXPECT_EQ(modelHogOwner(id), getpid());
    // A second process tries to take the device and must fail while this one holds it.
    EXPECT_FALSE(HogProcess(uid).took());

    // The observer ends before the engine does, so the release is not observed.
    observation.reset();
    kw::LogCapture log;
    // The checks below follow without draining the queue: giving up the device and freeing it in
    // the library must be finished when the last reference goes.
    engine.reset();
    EXPECT_TRUE(log.contains("Unhogging audio device: " + name));
    EXPECT_EQ(modelHogOwner(id), -1);
    EXPECT_FALSE(libraryFlags(device->bassDeviceIndex()) & BASS_DEVICE_INIT);
    // A real second process confirms that the device can be taken again, beyond what the model's
    // owner field says.
    HogProcess other(uid);
    EXPECT_TRUE(other.took());
    EXPECT_EQ(other.release(), 0);

    // Without a device, release has nothing to give back.
    kw::LogCapture quiet;
    KWBass::initWithDelegate(std::make_shared<NoReports>()).reset();
    EXPECT_FALSE(quiet.contains("Unhogging"));
}

// A failed switch must leave the engine with the same device object, still initialized in the
// library. The engine still owns that device and frees it on release.
TEST(KWBassDevice, SwitchToAnUnusableDeviceKeepsThePreviousOne) {
    const std::string good = uniqueName("Good Out"), held = uniqueName("Held Out");
    addDevice(good);
    AudioObjectID heldID = addDevice(held);
    auto engine = KWBass::initWithDelegate(std::make_shared<NoReports>());
    engine->deviceManager()->setAudioDeviceOutputName(good);
    ASSERT_TRUE(kw_dispatch_main_drain(10s, [&] { return engine->currentAudioDevice() != nullptr; }));
    auto previous = engine->currentAudioDevice();

    // Another process holds the wanted device: the library lists it disabled.
    HogProcess other("kwdm-" + held);
    // The other process must hold the device before the switch starts, or the switch could
    // succeed; it keeps it until the end of the test.
    ASSERT_TRUE(other.took());
    int published = 0;
    auto observation = engine->addObserver("currentAudioDevice", [&](const kw::KeyValueChange&) { ++published; });
    // Sets the device on the engine directly, so the manager's choice by name plays no part in the
    // failure.
    engine->setCurrentAudioDevice(KWBassAudioDevice::initWithDeviceIndex(heldID));
    // The current device ends up as it was, so its value cannot show that the attempt is over. The
    // property is published even so, and that is the signal to wait for.
    ASSERT_TRUE(kw_dispatch_main_drain(10s, [&] { return published > 0; }));
    EXPECT_EQ(engine->currentAudioDevice(), previous);
    EXPECT_TRUE(libraryFlags(previous->bassDeviceIndex()) & BASS_DEVICE_INIT);
    observation.reset();
    engine.reset();
    EXPECT_FALSE(libraryFlags(previous->bassDeviceIndex()) & BASS_DEVICE_INIT);
}

}  // namespace
