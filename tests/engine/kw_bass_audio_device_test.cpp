// The output device object against scripted devices of the device model.
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassAudioDeviceSource.h"
#include "platform/audio/audiolib.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/ScriptedDevices.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "tests/platform/coreaudio/hog_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A scripted device with a uid of its own in this process and its object.
struct Added {
    AudioObjectID id;
    std::string uid;
    // The one strong reference a test starts with. Resetting it ends the object's life, while the
    // scripted device itself stays in the model and can still be changed through its id.
    std::shared_ptr<KWBassAudioDevice> device;
};

// The process id keeps uids apart between test processes running together, and the counter, shared
// by all stems, keeps them apart within one. The stem "twin" gives, say, kwdev-412-twin-3. Some
// tests also put the result into a device name, since the library's number is looked up by name.
std::string uniqueUID(const std::string& stem) {
    static int counter = 0;
    return "kwdev-" + std::to_string(getpid()) + "-" + stem + "-" + std::to_string(++counter);
}

// Fills in a uid only when the description has none, so a test that must know the uid beforehand
// can set its own. The device goes into the model first, because the object is built from the id
// the model hands out. Devices stay there after their test, so one with a common name can meet
// namesakes from earlier cases.
Added add(ScriptedDevice description) {
    if (description.uid.empty()) description.uid = uniqueUID(description.name.value_or("anon"));
    AudioObjectID id = KWScriptedDeviceAdd(description);
    EXPECT_NE(id, kAudioObjectUnknown);
    return {id, description.uid, KWBassAudioDevice::initWithDeviceIndex(id)};
}

ScriptedDevice named(const std::string& name) {
    ScriptedDevice d;
    d.name = name;
    return d;
}

// Tag 0 is Core Audio's "use the channel descriptions", so the labels decide the layout. The
// tagged form below is the reverse: the tag alone decides and the label list stays empty.
ScriptedChannelLayout described(std::vector<AudioChannelLabel> labels) { return {0, 0, std::move(labels)}; }
ScriptedChannelLayout tagged(AudioChannelLayoutTag tag) { return {tag, 0, {}}; }

// The audio library's record of a device number.
std::pair<std::string, std::string> libraryDevice(int64_t index) {
    BASS_DEVICEINFO info{};
    // The sign is tested before the cast, because -1 as a DWORD would become 4294967295. A missing
    // number and a failed lookup both give two empty strings, which match no scripted device.
    if (index < 0 || !BASS_GetDeviceInfo(DWORD(index), &info)) return {};
    return {info.name, info.driver};
}

constexpr pid_t kOtherProcess = 1;  // a process id that is never ours

// Reads one scripted device after another through the class. The channel count comes from the
// device and the speaker count from its layout, and the two may differ in either direction.
TEST(KWBassAudioDevice, ScriptedDevicesReadThroughTheClass) {
    const AudioChannelLabel U = kAudioChannelLabel_Unknown;
    struct Case {
        const char* what;
        ScriptedDevice description;
        // Also decides which check of the library number applies: a real number for an output
        // device, -1 without output.
        bool output;
        int64_t channels;
        // Speakers the preferred layout stands for, never below two in these cases, even for a
        // single label or an input-only device.
        int64_t speakers;
        std::vector<float> rates;
    };
    // Fills in only the fields the table varies; the rest keep the defaults of the scripted
    // device, such as its virtual transport.
    auto make = [](std::optional<std::string> name, UInt32 channels, std::optional<ScriptedChannelLayout> layout,
                   std::vector<Float64> rates) {
        ScriptedDevice d;
        d.name = std::move(name);
        d.channels = channels;
        d.layout = std::move(layout);
        d.rates = std::move(rates);
        // The current rate is the first one offered. A device that offers none still needs a
        // current rate, so it gets 44100 while its list stays empty.
        d.rate = d.rates.empty() ? 44100 : d.rates.front();
        return d;
    };
    // Speaker counts worked out: labels 1, 2, U, 3, U, 4 have four known ones, so 4; three unknown
    // labels count 0 and are raised to 2. The five-channel tag counts as 6 on a device with 5
    // channels, and the octagonal tag, which gets no count of its own, falls back to 2 although
    // the device has 8.
    const Case cases[] = {
        {"stereo", make("Desk", 2, described({1, 2}), {44100, 48000}), true, 2, 2, {44100, 48000}},
        {"quadraphonic tag",
         make("Quad Box", 4, tagged(kAudioChannelLayoutTag_Quadraphonic), {48000}),
         true,
         4,
         4,
         {48000}},
        {"five-channel tag counts six",
         make("Five", 5, tagged(kAudioChannelLayoutTag_MPEG_5_0_B), {48000}),
         true,
         5,
         6,
         {48000}},
        {"5.1 tag", make("Surround", 6, tagged(kAudioChannelLayoutTag_MPEG_5_1_A), {48000}), true, 6, 6, {48000}},
        {"other tag", make("Octo", 8, tagged(kAudioChannelLayoutTag_Octagonal), {96000}), true, 8, 2, {96000}},
        {"six described, two unknown", make("Six", 6, described({1, 2, U, 3, U, 4}), {44100}), true, 6, 4, {44100}},
        {"one described", make("Mono", 1, described({42}), {22050}), true, 1, 2, {22050}},
        {"three unknown still two", make("Three", 3, described({U, U, U}), {44100}), true, 3, 2, {44100}},
        {"no layout", make("Plain", 2, std::nullopt, {32000, 44100}), true, 2, 2, {32000, 44100}},
        {"no rates", make("Rateless", 2, described({1, 2}), {}), true, 2, 2, {}},
        {"input only", make("Microphone", 0, std::nullopt, {48000}), false, 0, 2, {48000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, opened before the device is added, so the check at the end
        // of the loop sees the lines written while this object was built and none from earlier
        // cases.
        kw::LogCapture log;
        Added added = add(c.description);
        const auto& device = added.device;
        EXPECT_EQ(device->audioDeviceID(), added.id);
        // Dereferencing the name relies on every case in the table having one; a nameless device
        // is covered by the next test.
        EXPECT_EQ(device->deviceName(), *c.description.name);
        EXPECT_EQ(device->deviceUID(), added.uid);
        EXPECT_EQ(device->isOutput(), c.output);
        EXPECT_EQ(device->numberOfChannels(), c.channels);
        EXPECT_EQ(device->numberOfChannelsInDesiredLayoutConfiguration(), c.speakers);
        EXPECT_EQ(device->supportedSampleRates(), c.rates);
        EXPECT_FALSE(device->isAirplay());
        EXPECT_TRUE(device->outputDeviceSources().empty());
        EXPECT_EQ(device->transportType(), int32_t(kAudioDeviceTransportTypeVirtual));
        // An output device is the library's device of the same name; one without output has none
        // and is not complained about.
        if (c.output) {
            // Above 0, not just non-negative: device 0 of the library is its "no sound" device,
            // which must not be taken for a match.
            ASSERT_GT(device->bassDeviceIndex(), 0);
            // The library's driver field holds the device uid, so the pair proves that the number
            // leads to this very device and not to a namesake.
            EXPECT_EQ(libraryDevice(device->bassDeviceIndex()), std::make_pair(*c.description.name, added.uid));
        } else {
            EXPECT_EQ(device->bassDeviceIndex(), -1);
        }
        EXPECT_FALSE(log.contains("Couldn't determine bass number"));
    }
}

TEST(KWBassAudioDevice, NamesAndLibraryNumbers) {
    kw::LogCapture log;
    // No name: named after the (missing) library number.
    ScriptedDevice anonymous;
    anonymous.uid = uniqueUID("anonymous");
    // The number is -1 because there is no name to look up, and that is not reported as a failed
    // search either.
    EXPECT_EQ(add(anonymous).device->deviceName(), "Device #-1");
    EXPECT_FALSE(log.contains("Couldn't determine bass number"));

    // Of three devices with one name, the first is held by another process (disabled in the
    // library's list): the lowest enabled one is chosen.
    const std::string twin = "Twin " + uniqueUID("twin");
    // The unique part of the name keeps devices of other tests out of the search, so exactly these
    // three compete.
    ScriptedDevice held = named(twin);
    held.hogOwner = kOtherProcess;
    Added first = add(held);
    Added second = add(named(twin));
    Added third = add(named(twin));
    // Compared by uid, as the names of all three are equal and would not tell which was chosen.
    EXPECT_EQ(libraryDevice(second.device->bassDeviceIndex()).second, second.uid);
    // The lookup goes by name alone, so two objects for different devices can carry the same
    // library number. Here the third gets the second's, the lowest enabled one.
    EXPECT_EQ(third.device->bassDeviceIndex(), second.device->bassDeviceIndex());

    // The only device of its name is held elsewhere: no number, and the line that says so.
    ScriptedDevice alone = named("Taken " + uniqueUID("taken"));
    alone.hogOwner = kOtherProcess;
    // The name does exist in the library's list, but its only entry is disabled. Unlike a missing
    // name or a missing output, this is logged.
    EXPECT_EQ(add(alone).device->bassDeviceIndex(), -1);
    EXPECT_TRUE(log.contains("Couldn't determine bass number for device name: " + *alone.name));
    // Asking without a name gives -1 even though this device has a name with enabled namesakes:
    // the argument is what is searched for, not the object's own name.
    EXPECT_EQ(first.device->getDeviceIndex(std::nullopt), -1);
}

TEST(KWBassAudioDevice, DescriptionAndDataSources) {
    ScriptedDevice airplay = named("AirPlay");
    airplay.transportType = kAudioDeviceTransportTypeAirPlay;
    airplay.dataSources = {{7, "Kitchen"}, {9, std::nullopt}, {11, "Bedroom"}};
    airplay.dataSource = 7;
    Added added = add(airplay);
    const auto& device = added.device;
    EXPECT_TRUE(device->isAirplay());
    ASSERT_EQ(device->outputDeviceSources().size(), 3u);
    std::vector<std::string> names;
    for (const auto& source : device->outputDeviceSources()) {
        names.push_back(source->name());
        EXPECT_EQ(source->audioDevice(), device);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Kitchen", "(no name)", "Bedroom"}));

    auto bedroom = device->outputDeviceSourceWithName("Bedroom");
    ASSERT_TRUE(bedroom);
    EXPECT_EQ(bedroom->sourceID(), 11u);
    EXPECT_FALSE(device->outputDeviceSourceWithName("Garage"));
    EXPECT_TRUE(device->outputDeviceSourceIsSelected(device->outputDeviceSourceWithName("Kitchen")));
    device->selectOutputDeviceSource(bedroom);
    // Read from the model and not from the object, so a selection merely remembered by the object
    // would not pass.
    EXPECT_EQ(KWScriptedDeviceGet(added.id)->dataSource, 11u);
    EXPECT_TRUE(device->outputDeviceSourceIsSelected(bedroom));
    EXPECT_FALSE(device->outputDeviceSourceIsSelected(nullptr));
    // Selecting null is a no-op: the model still has source 11 afterwards, not 0.
    device->selectOutputDeviceSource(nullptr);
    EXPECT_EQ(KWScriptedDeviceGet(added.id)->dataSource, 11u);

    // Object addresses differ from run to run, so the description is matched as a pattern.
    const std::string base = R"(<KWBassAudioDevice: 0x[0-9a-f]+>)";
    // These texts go into the pattern unescaped. That works because the name, uid and numbers
    // contain only letters, digits and hyphens, none of which is special here; a name with
    // brackets or dots would need escaping.
    const std::string fields = " with deviceName: AirPlay; deviceUID: " + added.uid +
                               "; audioDeviceID: " + std::to_string(added.id) +
                               "; bassDeviceIndex: " + std::to_string(device->bassDeviceIndex()) +
                               "; number of output channels: 2; number of channels in layout: 2;;";
    EXPECT_TRUE(std::regex_match(device->description(),
                                 std::regex(base + fields + " device sources number: 3" +
                                            R"( <KWBassAudioDeviceSource: 0x[0-9a-f]+> source name: Kitchen)" +
                                            R"( <KWBassAudioDeviceSource: 0x[0-9a-f]+> source name: \(no name\))" +
                                            R"( <KWBassAudioDeviceSource: 0x[0-9a-f]+> source name: Bedroom)")))
        << device->description();
    EXPECT_EQ(device->advancedDescription(), device->description());

    // Sources are read only for AirPlay transport, whatever the name.
    ScriptedDevice speakers = named("Speakers");
    speakers.dataSources = {{1, "Front"}};
    EXPECT_TRUE(add(speakers).device->outputDeviceSources().empty());

    // The device owns its sources, never the reverse.
    std::weak_ptr<KWBassAudioDevice> weak = device;
    // A copy of the pointer, so this source outlives the list it came from and can be asked for
    // its device after that is gone.
    auto kept = device->outputDeviceSources().front();
    // The name device is a reference to this same pointer, so it is null from here on and must not
    // be used again in this test.
    added.device.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(kept->audioDevice());
}

TEST(KWBassAudioDevice, JackVolumeAndDisplayName) {
    ScriptedDevice builtin = named("Built-in Output");
    builtin.jack = true;
    Added added = add(builtin);
    const auto& device = added.device;
    EXPECT_TRUE(device->hasJack());
    EXPECT_TRUE(device->isJackConnected());
    EXPECT_EQ(device->humanReadableDeviceName(), "Headphones");
    // Changed behind the object's back: the same object must give the new answers, so the jack
    // state cannot be something it read once when it was built.
    KWScriptedDeviceChange(added.id, [](ScriptedDevice& d) { d.jack = false; });
    EXPECT_FALSE(device->isJackConnected());
    EXPECT_EQ(device->humanReadableDeviceName(), "Internal Speakers");

    ScriptedDevice plain = named("USB DAC");
    // An empty volume means that the device has no volume control, which is different from a
    // control that stands at 0.
    plain.volume = std::nullopt;
    Added other = add(plain);
    EXPECT_FALSE(other.device->hasJack());
    EXPECT_FALSE(other.device->isJackConnected());
    EXPECT_EQ(other.device->humanReadableDeviceName(), "USB DAC");
    EXPECT_EQ(other.device->deviceVolume(), 0.0f);  // no control reads as 0

    device->setDeviceVolume(0.25f);
    EXPECT_FLOAT_EQ(device->deviceVolume(), 0.25f);
    EXPECT_FLOAT_EQ(*KWScriptedDeviceGet(added.id)->volume, 0.25f);

    // Observers of the display name hear changes of the name.
    int heard = 0;
    auto observation = device->addObserver("humanReadableDeviceName", [&](const kw::KeyValueChange&) { ++heard; });
    // The observer watches the display name while only the device name is set, so the change has
    // to be passed on from one to the other, exactly once. The new name is then shown as it is,
    // although the jack is unchanged: "Internal Speakers" belonged to the old name.
    device->setDeviceName("Renamed");
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(device->humanReadableDeviceName(), "Renamed");
}

// The controls are weighed in order. A master control is enough for true, whatever the channels
// have. Without one, a device with no preferred stereo pair also gives true. Otherwise both
// channels of the pair need a control: for the pair 1, 2 two volumes give true, one or none gives
// false.
TEST(KWBassAudioDevice, UnchangeableVolumeFollowsTheControls) {
    struct Case {
        const char* what;
        std::optional<Float32> master;
        std::optional<std::pair<UInt32, UInt32>> stereo;
        std::vector<Float32> channelVolumes;
        bool expected;
    };
    const Case cases[] = {
        {"master control", 1.0f, std::pair<UInt32, UInt32>{1, 2}, {}, true},
        {"no preferred stereo channels", std::nullopt, std::nullopt, {}, true},
        {"both stereo channels controlled", std::nullopt, std::pair<UInt32, UInt32>{1, 2}, {0.5f, 0.5f}, true},
        {"one stereo channel controlled", std::nullopt, std::pair<UInt32, UInt32>{1, 2}, {0.5f}, false},
        {"no control at all", std::nullopt, std::pair<UInt32, UInt32>{1, 2}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice d = named("Volume");
        d.volume = c.master;
        d.preferredStereo = c.stereo;
        d.channelVolumes = c.channelVolumes;
        EXPECT_EQ(add(d).device->unchangebleVolume(), c.expected);
    }
}

// In the matrix the row is the speaker label less one and the column is the position of the device
// channel. Labels 3, 1, 2 set row 2 column 0, row 0 column 1 and row 1 column 2. A label beyond
// the matrix sets nothing, so 1, 2, 4 leaves the last row all zero, and when no label fits, as
// with 42 and 9, there is no matrix at all.
TEST(KWBassAudioDevice, LayoutAssignmentAndReassignment) {
    const AudioChannelLabel U = kAudioChannelLabel_Unknown;
    struct Case {
        const char* what;
        UInt32 channels;
        std::optional<ScriptedChannelLayout> layout;
        std::vector<std::vector<double>> matrix;  // empty: no matrix
        // How many leading channels are checked for being out of place. With labels 1, 2, 4 and a
        // count of 2 the 4 is not looked at, so the answer is false. Unknown labels do not count
        // as moved.
        uint64_t reassignCount;
        bool reassigned;
    };
    const Case cases[] = {
        {"right, left swapped", 2, described({2, 1}), {{0, 1}, {1, 0}}, 2, false},  // two descriptions: never
        {"in order", 3, described({1, 2, 3}), {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 3, false},
        {"centre first", 3, described({3, 1, 2}), {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, 3, true},
        {"reassignment beyond the count", 3, described({1, 2, 4}), {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, 2, false},
        {"unknown keeps its place", 3, described({1, U, 3}), {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}, 3, false},
        {"labels outside the speakers", 2, described({42, 9}), {}, 2, false},
        {"more descriptions than channels", 2, described({1, 2, 3}), {{1, 0}, {0, 1}}, 3, false},
        {"tagged layout", 4, tagged(kAudioChannelLayoutTag_Quadraphonic), {}, 4, false},
        {"no layout", 2, std::nullopt, {}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice d = named("Layout");
        d.channels = c.channels;
        d.layout = c.layout;
        auto device = add(d).device;
        KWMatrixRef matrix = device->assignmentMatrixForDevice();
        if (c.matrix.empty()) {
            EXPECT_FALSE(matrix);
        } else {
            // Stops the case here, since the lines below read through the pointer; the size checks
            // likewise come before any value is read.
            ASSERT_TRUE(matrix);
            ASSERT_EQ(matrix->rows(), c.matrix.size());
            ASSERT_EQ(matrix->columns(), c.matrix.size());
            for (size_t row = 0; row < c.matrix.size(); ++row)
                for (size_t column = 0; column < c.matrix.size(); ++column)
                    EXPECT_EQ(matrix->valueAtRow(row, column), c.matrix[row][column]) << row << "," << column;
        }
        EXPECT_EQ(device->haseAnyReassignmentForChannelsCount(c.reassignCount), c.reassigned);
        // Holds for every layout in the table, the two-channel ones included.
        EXPECT_FALSE(device->isStereoConfigurationSelected());
    }
}

TEST(KWBassAudioDevice, LabelAndTagNames) {
    const std::pair<int64_t, const char*> labels[] = {
        {0, "Unused"},
        {1, "Left"},
        {4, "LFEScreen"},
        {8, "RightCenter"},
        {12, "TopCenterSurround"},
        {15, "VerticalHeightRight"},
        {16, "Undef in function"},
        {100, "Use coordinates"},
        {0xFFFFFFFFll, "Unknown"},
        {-1, "Undef in function"},  // widened without sign: -1 is not the unknown label
    };
    for (const auto& [label, name] : labels) EXPECT_EQ(KWBassAudioDevice::channelLayoutLableFor(label), name) << label;
    // A tag holds the layout's number in its upper 16 bits and the channel count in its lower 16,
    // so stereo is 101 * 65536 + 2 = 6619138. Tags are compared as 64-bit values: 0xFFFF0000 is
    // the unknown tag as 4294901760, but sign-extended it is -65536 and gets the fallback text.
    const std::pair<int64_t, const char*> tags[] = {
        {(100 << 16) | 1, "Mono"},
        {(101 << 16) | 2, "Stereo"},
        {kAudioChannelLayoutTag_MPEG_5_0_B, "MPEG_5_0_B"},
        {kAudioChannelLayoutTag_MPEG_7_1_C, "MPEG_7_1_C"},
        {kAudioChannelLayoutTag_SMPTE_DTV, "SMPTE_DTV"},
        {kAudioChannelLayoutTag_DiscreteInOrder, "DiscreteInOrder"},
        {0xFFFF0000ll, "Unknown"},
        {int64_t(int32_t(0xFFFF0000)), "Undetermened"},
        {0, "Undetermened"},
        {(131 << 16) | 8, "Undetermened"},
    };
    for (const auto& [tag, name] : tags) EXPECT_EQ(KWBassAudioDevice::tagFromChannelLayout(tag), name) << tag;
}

TEST(KWBassAudioDevice, SampleRates) {
    ScriptedDevice d = named("Rates");
    d.rates = {44100, 88200, 96000};
    d.rate = 44100;
    Added added = add(d);
    const auto& device = added.device;
    // The smallest distance wins and a tie goes to the rate listed first: 66150 is 22050 away from
    // both 44100 and 88200, and 92100 is 3900 away from both 88200 and 96000. Values outside the
    // list, even negative ones, end at its nearest edge.
    const std::pair<int64_t, int64_t> nearest[] = {
        {48000, 44100},   {66150, 44100} /* midway: the earlier */,
        {70000, 88200},   {92100, 88200} /* tie */,
        {1000000, 96000}, {0, 44100},
        {-5, 44100},
    };
    for (const auto& [rate, best] : nearest) EXPECT_EQ(device->bestCompatibleSampleRateTo(rate), best) << rate;
    EXPECT_TRUE(device->supportsSampleRate(88200));
    EXPECT_FALSE(device->supportsSampleRate(48000));
    EXPECT_EQ(device->sampleRate(), 44100);

    device->setSampleRate(96000);
    EXPECT_EQ(device->sampleRate(), 96000);
    EXPECT_EQ(KWScriptedDeviceGet(added.id)->rate, 96000);
    {
        kw::LogCapture log;
        device->setSampleRate(48000);  // not offered: refused
        EXPECT_EQ(device->sampleRate(), 96000);
        EXPECT_TRUE(log.contains("Couldn't set sample rate for device: <KWBassAudioDevice: 0x"));
    }

    // Held by another process, any write is refused: the current rate is not written at all.
    KWScriptedDeviceChange(added.id, [](ScriptedDevice& s) { s.hogOwner = kOtherProcess; });
    {
        kw::LogCapture log;
        // Equal to the current rate, so nothing is written and no refusal can be logged.
        device->setSampleRate(96000);
        EXPECT_FALSE(log.contains("Couldn't set sample rate"));
        // This rate is offered, so the other process's hold is the one reason left for the
        // refusal.
        device->setSampleRate(88200);
        EXPECT_TRUE(log.contains("Couldn't set sample rate"));
    }

    ScriptedDevice none = named("No Rates");
    none.rates = {};
    auto rateless = add(none).device;
    // With nothing to choose from the answer is 0, which callers must not take for a usable rate.
    EXPECT_EQ(rateless->bestCompatibleSampleRateTo(48000), 0);
    EXPECT_EQ(rateless->supportedSampleRates(), std::vector<float>{});
}

TEST(KWBassAudioDevice, DefaultDeviceClassOperations) {
    Added a = add(named("Default A"));
    Added b = add(named("Default B"));
    // The default device is state of the whole model, not of an object. The later checks build on
    // this one, so a failure ends the test.
    ASSERT_TRUE(KWBassAudioDevice::setDefaultDeviceID(a.id));
    EXPECT_EQ(KWBassAudioDevice::getDefaultDeviceID(), a.id);
    EXPECT_TRUE(a.device->isSystemDefault());
    EXPECT_FALSE(b.device->isSystemDefault());
    EXPECT_EQ(KWBassAudioDevice::getDefaultDeviceName(), "Default A");
    EXPECT_EQ(KWBassAudioDevice::getNameForDeviceWithID(b.id), "Default B");

    kw::LogCapture log;
    ScriptedDevice input = named("Default Input");
    input.channels = 0;
    EXPECT_FALSE(KWBassAudioDevice::setDefaultDeviceID(add(input).id));  // no output: refused
    EXPECT_TRUE(log.contains("Error ocured during default audio device setter"));
    // A refused change leaves the earlier default in place.
    EXPECT_EQ(KWBassAudioDevice::getDefaultDeviceID(), a.id);
    // An id that no device has gives an empty name and a log line, not a made-up name.
    EXPECT_EQ(KWBassAudioDevice::getNameForDeviceWithID(987654), "");
    EXPECT_TRUE(log.contains("Error ocured whyle reciving name for device with id: 987654"));
}

TEST(KWBassAudioDevice, ExtendedLogAnnouncesEachDevice) {
    // Set before the device is added, because the announcement is written while the object is
    // being built. It is a process-wide default, so it is switched off again right after, before
    // the check, and later tests stay quiet.
    kw::UserDefaults::standardUserDefaults().setBool("KWBASSExtendedLog", true);
    kw::LogCapture log;
    auto device = add(named("Announced")).device;
    kw::UserDefaults::standardUserDefaults().setBool("KWBASSExtendedLog", false);
    EXPECT_TRUE(log.contains("Finished initializing Audio Device: " + device->description()));
}

// ---- the layout listener ------------------------------------------------------------------

TEST(KWBassAudioDeviceLayout, ListenerLivesWithTheDeviceAndPostsOnTheMainQueue) {
    const AudioObjectPropertyAddress layout{kAudioDevicePropertyPreferredChannelLayout, kAudioObjectPropertyScopeOutput,
                                            kAudioObjectPropertyElementMain};
    Added added = add(named("Layout Listener"));
    // Both counts are needed: one listener on the main queue, and one on any queue, together mean
    // that there is no second listener elsewhere.
    EXPECT_EQ(KWAudioObjectListenerCount(added.id, layout, dispatch_get_main_queue()), 1u);
    EXPECT_EQ(KWAudioObjectListenerCount(added.id, layout), 1u);

    std::vector<kw::ObjectRef> senders;
    std::vector<std::thread::id> threads;
    auto observer = kw::NotificationCenter::defaultCenter().addObserver(
        kKWNumberOfChannelsInDesiredLayoutConfigurationNotification, nullptr, nullptr, [&](const kw::Notification& n) {
            senders.push_back(n.object);
            threads.push_back(std::this_thread::get_id());
        });
    // Channels and layout change in one step, and just one notification is expected for it.
    KWScriptedDeviceChange(added.id, [](ScriptedDevice& d) {
        d.channels = 4;
        d.layout = tagged(kAudioChannelLayoutTag_Quadraphonic);
    });
    // The listener's block runs on the main queue, which nobody else serves in this test, so this
    // thread has to drain it. The wait ends as soon as a sender is recorded; ten seconds is the
    // limit, not the usual duration.
    ASSERT_TRUE(kw_dispatch_main_drain(10s, [&] { return !senders.empty(); }));
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0].get(), added.device.get());
    EXPECT_EQ(threads[0], std::this_thread::get_id());  // the main queue, drained here
    EXPECT_EQ(added.device->numberOfChannelsInDesiredLayoutConfiguration(), 4);

    // Released: the listener is gone from the model, and a later change posts nothing.
    senders.clear();
    added.device.reset();
    // Counted straight after the reset, without draining: the listener is removed as part of the
    // object's end and not at some later turn of the queue.
    EXPECT_EQ(KWAudioObjectListenerCount(added.id, layout), 0u);
    KWScriptedDeviceChange(added.id, [](ScriptedDevice& d) { d.layout = described({1, 2, 3, 4}); });
    // There is no event to wait for when nothing should come, so the queue is served for a fixed
    // time in which a stray notification would show up.
    kw_dispatch_main_drain(200ms);
    EXPECT_TRUE(senders.empty());
    // The block refers to this test's local vectors, so it must be gone before they are.
    kw::NotificationCenter::defaultCenter().removeObserver(observer);
}

// ---- exclusive use ------------------------------------------------------------------------

TEST(KWBassAudioDeviceHog, NeverTakesADeviceAnotherProcessHolds) {
    Added added = add(named("Shared Hog"));
    const auto& device = added.device;
    EXPECT_EQ(device->hogedProcess(), -1);
    EXPECT_FALSE(device->isInHogMode());

    // A real second process takes the device, so the refusals below are met across processes and
    // not simulated with a made-up owner id.
    HogProcess other(added.uid);
    ASSERT_TRUE(other.took());
    {
        kw::LogCapture log;
        EXPECT_EQ(device->hogedProcess(), other.pid());
        EXPECT_TRUE(device->isInHogMode());
        EXPECT_FALSE(device->isHogedByCurrentProcess());
        // Taking fails, but giving back succeeds: the second answers whether this process is
        // without the device afterwards, which is already so. Neither may disturb the other
        // process's hold or even log an attempt.
        EXPECT_FALSE(device->hogDevice());
        EXPECT_TRUE(device->unhogDevice());  // not ours: nothing to give back
        EXPECT_EQ(device->hogedProcess(), other.pid());
        EXPECT_FALSE(log.contains("Hogging"));
        EXPECT_FALSE(log.contains("Unhogging"));
    }
    // The other process has to let go before this one may take the device; without that the next
    // part could not succeed.
    ASSERT_EQ(other.release(), 0);

    kw::LogCapture log;
    EXPECT_TRUE(device->hogDevice());
    EXPECT_TRUE(log.contains("Hogging to audio device: Shared Hog"));
    EXPECT_EQ(device->hogedProcess(), getpid());
    // Taking it again changes nothing.
    EXPECT_TRUE(device->hogDevice());
    EXPECT_TRUE(device->isHogedByCurrentProcess());

    // The state is the model's: a new object for the same device sees it and can give it back.
    auto again = KWBassAudioDevice::initWithDeviceIndex(added.id);
    EXPECT_TRUE(again->isHogedByCurrentProcess());
    // The helper lives only for this line; its attempt fails because this process still holds the
    // device.
    EXPECT_FALSE(HogProcess(added.uid).took());  // nor can any other process have it
    // Given back through an object that never took it, and seen as free through the one that did.
    EXPECT_TRUE(again->unhogDevice());
    EXPECT_TRUE(log.contains("Unhogging audio device: Shared Hog"));
    EXPECT_EQ(device->hogedProcess(), -1);
    EXPECT_TRUE(device->unhogDevice());  // free already: no toggle back into hog mode
    EXPECT_EQ(device->hogedProcess(), -1);
}

TEST(KWBassAudioDeviceHog, AggregateDevicesAreNeverTaken) {
    // Both kinds of aggregate, those set up explicitly and those the system makes itself, have
    // their own transport type and must both be recognised.
    for (UInt32 transport : {kAudioDeviceTransportTypeAggregate, kAudioDeviceTransportTypeAutoAggregate}) {
        ScriptedDevice d = named("Aggregate");
        d.transportType = transport;
        auto device = add(d).device;
        kw::LogCapture log;
        EXPECT_TRUE(device->isAgrigateDevice());
        EXPECT_FALSE(device->hogDevice());
        // Still free afterwards: the refusal comes from the kind of device and not from another
        // holder.
        EXPECT_EQ(device->hogedProcess(), -1);
        EXPECT_FALSE(log.contains("Hogging"));
    }
    // The counterpart: an ordinary device must not be taken for an aggregate, or it could never be
    // held exclusively.
    EXPECT_FALSE(add(named("Not Aggregate")).device->isAgrigateDevice());
}

}  // namespace
