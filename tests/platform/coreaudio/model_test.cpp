// The device model through the property calls: devices described by KWAUDIO_DEVICES
// (devices.json) and made by the tests, their properties, and the listeners that changes fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioOutput.h"
#include "platform/coreaudio/ScriptedDevices.h"

namespace {

// Drives the device model through its property calls and checks values, errors and notifications.
// The small helpers below wrap the size, read and write calls; address() fills in output scope and
// main element unless told otherwise. Recorder collects what listeners receive, and its settle()
// waits for queued deliveries so that a test can compare an exact list. Devices with fixed uids
// such as "builtin" come from the description file, while tests that need a particular starting
// state add their own. Devices and changes stay in the model after a test, so new devices need
// uids of their own.
constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeOutput,
                                             AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
    return {selector, scope, element};
}

// The size passed is that of T, so the variable handed in must have the property's exact type,
// such as Float64 for a rate or SInt32 for the hog owner.
template <typename T>
OSStatus get(AudioObjectID object, AudioObjectPropertyAddress where, T* value) {
    UInt32 size = sizeof(T);
    return AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, value);
}

// The argument's type decides how many bytes are sent. That is why callers write SInt32(0) or
// Float32(0.25f), and why a plain 48000.0 does for a Float64 rate.
template <typename T>
OSStatus set(AudioObjectID object, AudioObjectPropertyAddress where, T value) {
    return AudioObjectSetPropertyData(object, &where, 0, nullptr, sizeof value, &value);
}

std::string stringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioStringRef string = nullptr;
    if (get(object, address(selector, kAudioObjectPropertyScopeGlobal), &string) != noErr) return "<none>";
    std::string text = AudioStringGetUTF8(string);
    AudioStringRelease(string);
    return text;
}

std::vector<AudioObjectID> deviceList() {
    auto where = address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size), noErr);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, ids.data()), noErr);
    // The second call updates size to what it filled in, so the list is cut to that in case there
    // are fewer devices than when the size was asked.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

AudioObjectID defaultDevice() {
    AudioObjectID id = 0;
    get(kAudioObjectSystemObject, address(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
        &id);
    return id;
}

// The speaker count an output device derives from its preferred layout: the rules the engine
// applies, here to show that the model's layout data leads to the right numbers.
long speakers(AudioObjectID device) {
    auto where = address(kAudioDevicePropertyPreferredChannelLayout);
    UInt32 size = 0;
    // A device without a layout counts as stereo, the same answer as for a tag not handled below.
    if (AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != noErr) return 2;
    std::vector<unsigned char> bytes(size);
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, bytes.data()) != noErr) return 2;
    auto* layout = reinterpret_cast<const AudioChannelLayout*>(bytes.data());
    switch (layout->mChannelLayoutTag) {
    case kAudioChannelLayoutTag_UseChannelDescriptions: {
        // The count stated in the layout is capped by the number of descriptions that fit in the
        // bytes received, so the loop below cannot read past the buffer.
        UInt32 count = std::min<UInt32>(layout->mNumberChannelDescriptions,
                                        (size - kAudioChannelLayoutHeaderSize) / sizeof(AudioChannelDescription));
        // No descriptions, or exactly two, mean stereo whatever the labels say.
        if (count == 0 || count == 2) return 2;
        // Only channels with a known label count, and the result never drops below 2. Six
        // descriptions of which two are unknown give 4; a single mono one gives max(2, 1) = 2.
        long known = 0;
        for (UInt32 i = 0; i < count; ++i)
            known += layout->mChannelDescriptions[i].mChannelLabel != kAudioChannelLabel_Unknown;
        return std::max(2L, known);
    }
    case kAudioChannelLayoutTag_Quadraphonic: return 4;
    // All three tags give 6, including 5.0, although that layout has only five channels.
    case kAudioChannelLayoutTag_Hexagonal:
    case kAudioChannelLayoutTag_MPEG_5_0_B:
    case kAudioChannelLayoutTag_MPEG_5_1_A: return 6;
    default: return 2;
    }
}

// Records what a listener block receives, and on which queue.
class Recorder {
public:
    // The block captures this, so it may only run while the Recorder exists. The destructor takes
    // care of that by removing the registrations.
    explicit Recorder(dispatch_queue_t queue) : queue_(std::move(queue)) {
        block = [this](UInt32 count, const AudioObjectPropertyAddress* addresses) {
            std::lock_guard lock(mutex_);
            // Only counted here and reported by settle(), which runs in the test's own thread.
            if (dispatch_get_current_queue() != queue_) ++wrongQueue_;
            for (UInt32 i = 0; i < count; ++i) fired_.push_back(addresses[i]);
        };
    }
    void listen(AudioObjectID object, AudioObjectPropertyAddress where) {
        // ASSERT leaves the function on failure, so a listener that was not added is not noted
        // down for removal.
        ASSERT_EQ(AudioObjectAddPropertyListenerBlock(object, &where, queue_, block), noErr);
        registrations_.emplace_back(object, where);
    }
    // The results are ignored on purpose: a test may already have removed a listener itself, or
    // removed the device it was attached to.
    ~Recorder() {
        for (auto& [object, where] : registrations_)
            AudioObjectRemovePropertyListenerBlock(object, &where, queue_, block);
    }
    // Every delivery queued so far has run once this returns (the queue is serial).
    std::vector<AudioObjectPropertySelector> settle() {
        // Nothing runs the main queue by itself here; the test has to drain it. The marker is
        // queued behind the deliveries already waiting, so once it is set they have run. The drain
        // gives up after five seconds.
        if (queue_ == dispatch_get_main_queue()) {
            bool marker = false;
            dispatch_async(queue_, [&marker] { marker = true; });
            kw_dispatch_main_drain(std::chrono::seconds(5), [&marker] { return marker; });
        } else {
            // An empty block run synchronously on a serial queue returns only after the blocks
            // queued before it are done.
            dispatch_sync(queue_, [] {});
        }
        std::lock_guard lock(mutex_);
        EXPECT_EQ(wrongQueue_, 0) << "delivered on another queue";
        std::vector<AudioObjectPropertySelector> selectors;
        for (auto& fired : fired_) selectors.push_back(fired.mSelector);
        // Emptied so that each call reports just what arrived since the previous one.
        fired_.clear();
        return selectors;
    }

    // Public so that a test can remove the listener by hand, which takes the same block that was
    // added.
    AudioObjectPropertyListenerBlock block;

private:
    dispatch_queue_t queue_;
    std::mutex mutex_;
    std::vector<AudioObjectPropertyAddress> fired_;
    // Guarded by mutex_, like fired_, because the block runs on the queue's thread.
    int wrongQueue_ = 0;
    std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> registrations_;
};

using Selectors = std::vector<AudioObjectPropertySelector>;

TEST(DeviceModel, DescribedDevicesAndTheSystemObject) {
    auto ids = deviceList();
    AudioObjectID builtin = KWAudioDeviceWithUID("builtin");
    AudioObjectID null = KWAudioDeviceWithUID("kwaudio:null");
    ASSERT_NE(builtin, kAudioObjectUnknown);
    ASSERT_NE(null, kAudioObjectUnknown);
    EXPECT_NE(std::find(ids.begin(), ids.end(), builtin), ids.end());
    EXPECT_EQ(stringProperty(null, kAudioObjectPropertyName), "Null Output");
    EXPECT_EQ(defaultDevice(), builtin) << "the description file names the default";

    // The output list of the output side agrees with the model's list, in order and by name.
    std::vector<std::string> modelNames;
    // Goes through the ids in the model's order, since the comparison below checks order as well
    // as names.
    for (AudioObjectID id : ids) {
        UInt32 size = 0;
        auto streams = address(kAudioDevicePropertyStreams);
        ASSERT_EQ(AudioObjectGetPropertyDataSize(id, &streams, 0, nullptr, &size), noErr);
        // The size is in bytes and a stream id takes four, so this asks for at least one output
        // stream.
        if (size > 3) modelNames.push_back(stringProperty(id, kAudioObjectPropertyName));
    }
    std::vector<std::string> outputNames;
    for (auto& info : AudioOutputDevices()) outputNames.push_back(info.name);
    EXPECT_EQ(outputNames, modelNames);
    EXPECT_EQ(std::count(modelNames.begin(), modelNames.end(), "Aggregate"), 0) << "no output stream";

    // Errors: an unknown object, an unknown property, a default that is no output device.
    AudioObjectID id = 0;
    // The id variable is only somewhere to write to. The unknown object has to be reported before
    // its type or size matters.
    EXPECT_EQ(get(9999, address(kAudioDevicePropertyNominalSampleRate), &id), kAudioHardwareBadObjectError);
    EXPECT_EQ(get(builtin, address(kwFourCC("zzzz")), &id), kAudioHardwareUnknownPropertyError);
    EXPECT_NE(set(kAudioObjectSystemObject,
                  address(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
                  KWAudioDeviceWithUID("aggregate")),
              noErr);
    std::string error;
    // The JSON breaks off in the middle. A failed load returns an empty list and puts the reason
    // in the string.
    EXPECT_TRUE(KWScriptedDevicesLoad("{\"devices\": [ {\"name\": ", &error).empty());
    EXPECT_FALSE(error.empty());
    // Valid JSON this time, refused because the description file already uses that uid.
    EXPECT_TRUE(KWScriptedDevicesLoad(R"({"devices": [{"name": "Again", "uid": "builtin"}]})", &error).empty());
    EXPECT_NE(error.find("uid in use"), std::string::npos);
}

TEST(DeviceModel, DevicePropertiesReadAsTheEngineReadsThem) {
    AudioObjectID builtin = KWAudioDeviceWithUID("builtin");
    EXPECT_EQ(stringProperty(builtin, kAudioObjectPropertyName), "Built-in Output");
    EXPECT_EQ(stringProperty(builtin, kAudioDevicePropertyDeviceUID), "builtin");

    UInt32 transport = 0;
    EXPECT_EQ(get(KWAudioDeviceWithUID("airplay"), address(kAudioDevicePropertyTransportType), &transport), noErr);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeAirPlay);
    EXPECT_EQ(get(KWAudioDeviceWithUID("aggregate"), address(kAudioDevicePropertyTransportType), &transport), noErr);
    EXPECT_EQ(transport, kAudioDeviceTransportTypeAggregate);

    // Channel count from the stream configuration.
    auto config = address(kAudioDevicePropertyStreamConfiguration);
    UInt32 size = 0;
    AudioObjectID quad = KWAudioDeviceWithUID("quad");
    ASSERT_EQ(AudioObjectGetPropertyDataSize(quad, &config, 0, nullptr, &size), noErr);
    // The list has a variable length, one entry for each buffer, so it is read into bytes of the
    // size asked for and then viewed as an AudioBufferList.
    std::vector<unsigned char> bytes(size);
    ASSERT_EQ(AudioObjectGetPropertyData(quad, &config, 0, nullptr, &size, bytes.data()), noErr);
    auto* buffers = reinterpret_cast<AudioBufferList*>(bytes.data());
    ASSERT_EQ(buffers->mNumberBuffers, 1u);
    EXPECT_EQ(buffers->mBuffers[0].mNumberChannels, 4u);

    // The name as a C string, cut to the buffer and terminated.
    char name[1024];
    // size is the buffer's capacity going in and is changed by the calls, so it has to be set
    // again before each one.
    size = sizeof name;
    auto nameAddress = address(kAudioDevicePropertyDeviceName, kAudioObjectPropertyScopeGlobal);
    ASSERT_EQ(AudioObjectGetPropertyData(builtin, &nameAddress, 0, nullptr, &size, name), noErr);
    EXPECT_STREQ(name, "Built-in Output");
    char small[6];
    size = sizeof small;
    ASSERT_EQ(AudioObjectGetPropertyData(builtin, &nameAddress, 0, nullptr, &size, small), noErr);
    // Six bytes hold five characters and the terminator, so "Built-in Output" is cut to "Built".
    EXPECT_STREQ(small, "Built");

    // Jack, volumes (master and per channel), preferred stereo pair.
    UInt32 jack = 0;
    EXPECT_EQ(get(builtin, address(kAudioDevicePropertyJackIsConnected), &jack), noErr);
    EXPECT_EQ(jack, 1u);
    auto jackAddress = address(kAudioDevicePropertyJackIsConnected);
    // A device can lack a jack altogether, which is different from having one with nothing plugged
    // in: the property itself is missing.
    EXPECT_FALSE(AudioObjectHasProperty(quad, &jackAddress));
    Float32 volume = 0;
    // Element 2 is the second channel. The main element, used for the write below, is the master
    // volume.
    EXPECT_EQ(get(builtin, address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 2), &volume),
              noErr);
    EXPECT_FLOAT_EQ(volume, 0.75f);
    EXPECT_EQ(set(builtin, address(kAudioDevicePropertyVolumeScalar), Float32(0.25f)), noErr);
    EXPECT_EQ(get(builtin, address(kAudioDevicePropertyVolumeScalar), &volume), noErr);
    EXPECT_FLOAT_EQ(volume, 0.25f);
    auto masterVolume = address(kAudioDevicePropertyVolumeScalar);
    // The master volume is optional as well, and this device has none.
    EXPECT_FALSE(AudioObjectHasProperty(KWAudioDeviceWithUID("airplay"), &masterVolume));
    UInt32 stereo[2] = {};
    EXPECT_EQ(get(builtin, address(kAudioDevicePropertyPreferredChannelsForStereo), &stereo), noErr);
    // Channel numbers count from 1 here, so the ordinary pair is 1 and 2.
    EXPECT_EQ(stereo[0], 1u);
    EXPECT_EQ(stereo[1], 2u);

    // Rates: each a range of one value; the nominal rate.
    auto ratesAddress = address(kAudioDevicePropertyAvailableNominalSampleRates);
    ASSERT_EQ(AudioObjectGetPropertyDataSize(builtin, &ratesAddress, 0, nullptr, &size), noErr);
    // Three rates, each an AudioValueRange of two Float64 values: 3 * 16 = 48 bytes.
    ASSERT_EQ(size, 3 * sizeof(AudioValueRange));
    AudioValueRange ranges[3];
    ASSERT_EQ(AudioObjectGetPropertyData(builtin, &ratesAddress, 0, nullptr, &size, ranges), noErr);
    EXPECT_EQ(ranges[2].mMinimum, 96000.0);
    EXPECT_EQ(ranges[2].mMaximum, 96000.0);
    Float64 rate = 0;
    EXPECT_EQ(get(builtin, address(kAudioDevicePropertyNominalSampleRate), &rate), noErr);
    EXPECT_EQ(rate, 48000.0);
    // A rate the device does not offer is refused and not rounded to a near one.
    EXPECT_EQ(set(builtin, address(kAudioDevicePropertyNominalSampleRate), 12345.0),
              kAudioDeviceUnsupportedFormatError);
}

TEST(DeviceModel, DataSourcesAndTheirNames) {
    AudioObjectID airplay = KWAudioDeviceWithUID("airplay");
    auto sourcesAddress = address(kAudioDevicePropertyDataSources);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(airplay, &sourcesAddress, 0, nullptr, &size), noErr);
    // The ids are four bytes each, so the three sources expected below take 12 bytes.
    std::vector<UInt32> ids(size / 4);
    ASSERT_EQ(AudioObjectGetPropertyData(airplay, &sourcesAddress, 0, nullptr, &size, ids.data()), noErr);
    EXPECT_EQ(ids, (std::vector<UInt32>{11, 12, 13}));

    auto nameOf = [&](UInt32 id) -> std::string {
        AudioStringRef name = nullptr;
        // The translation holds pointers to the input and the output. The id is read through the
        // first and the name is written into the local variable through the second, so only the
        // pointers and sizes are in the struct itself.
        AudioValueTranslation translation{&id, sizeof id, &name, sizeof name};
        UInt32 translationSize = sizeof translation;
        // On a 64-bit platform each half is an 8-byte pointer, a 4-byte size and 4 bytes of
        // padding, which makes 32 in all.
        EXPECT_EQ(translationSize, 32u);
        auto where = address(kAudioDevicePropertyDataSourceNameForIDCFString);
        if (AudioObjectGetPropertyData(airplay, &where, 0, nullptr, &translationSize, &translation) != noErr)
            return "<error>";
        // Success with a null name means that the source exists but has no name, as with 13. An id
        // that is not in the list, like 99, is an error.
        if (!name) return "<none>";
        std::string text = AudioStringGetUTF8(name);
        AudioStringRelease(name);
        return text;
    };
    EXPECT_EQ(nameOf(11), "Kitchen");
    EXPECT_EQ(nameOf(13), "<none>");
    EXPECT_EQ(nameOf(99), "<error>");

    UInt32 current = 0;
    EXPECT_EQ(get(airplay, address(kAudioDevicePropertyDataSource), &current), noErr);
    EXPECT_EQ(current, 12u);
    // The current source was 12, so reading 11 back below shows that the write took effect.
    EXPECT_EQ(set(airplay, address(kAudioDevicePropertyDataSource), UInt32(11)), noErr);
    EXPECT_EQ(get(airplay, address(kAudioDevicePropertyDataSource), &current), noErr);
    EXPECT_EQ(current, 11u);
    // Only listed sources can be chosen.
    EXPECT_NE(set(airplay, address(kAudioDevicePropertyDataSource), UInt32(99)), noErr);
}

TEST(DeviceModel, LayoutsGiveTheSpeakerCounts) {
    // Quadraphonic gives 4 by its tag, 5.0 gives 6, and the six descriptions of the third device
    // give 4, as only the known labels count.
    EXPECT_EQ(speakers(KWAudioDeviceWithUID("quad")), 4);
    EXPECT_EQ(speakers(KWAudioDeviceWithUID("mpeg50b")), 6);
    EXPECT_EQ(speakers(KWAudioDeviceWithUID("desc6")), 4);
    EXPECT_EQ(speakers(KWAudioDeviceWithUID("builtin")), 2);

    // A tag-only layout is the header alone; a described one carries its descriptions.
    auto where = address(kAudioDevicePropertyPreferredChannelLayout);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(KWAudioDeviceWithUID("quad"), &where, 0, nullptr, &size), noErr);
    EXPECT_EQ(size, kAudioChannelLayoutHeaderSize);
    ASSERT_EQ(AudioObjectGetPropertyDataSize(KWAudioDeviceWithUID("desc6"), &where, 0, nullptr, &size), noErr);
    EXPECT_EQ(size, kAudioChannelLayoutHeaderSize + 6 * sizeof(AudioChannelDescription));

    ScriptedDevice one;
    one.name = "One Described";
    one.uid = "one-described";
    one.channels = 1;
    // Tag 0 is kAudioChannelLayoutTag_UseChannelDescriptions, so the label list is what describes
    // this layout.
    one.layout = ScriptedChannelLayout{0, 0, {kAudioChannelLabel_Mono}};
    AudioObjectID id = KWScriptedDeviceAdd(one);
    EXPECT_EQ(speakers(id), 2);
    one.layout.reset();
    // The first device is still in the model, so this variant needs its own uid.
    one.uid = "no-layout";
    id = KWScriptedDeviceAdd(one);
    EXPECT_FALSE(AudioObjectHasProperty(id, &where));
    // Here 2 comes from the failed size call, where the device above got it from the lower limit
    // on known labels.
    EXPECT_EQ(speakers(id), 2);
}

TEST(DeviceModel, EveryChangeFiresItsListenersOnceOnTheirQueue) {
    ScriptedDevice description;
    description.name = "Changing";
    description.uid = "changing";
    // Starts unplugged so that the later "jack" case is a real change.
    description.jack = false;
    AudioObjectID device = KWScriptedDeviceAdd(description);
    ASSERT_NE(device, kAudioObjectUnknown);
    const AudioObjectID builtin = KWAudioDeviceWithUID("builtin");

    auto queue = dispatch_queue_create("test.listeners", DISPATCH_QUEUE_SERIAL);
    // Both recorders share one serial queue, so the order of deliveries is fixed and settling
    // either one waits for the other's too.
    Recorder system(queue);
    system.listen(kAudioObjectSystemObject,
                  address(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal));
    system.listen(kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal));
    Recorder perDevice(queue);
    perDevice.listen(device, address(kAudioDevicePropertyPreferredChannelLayout));
    perDevice.listen(device, address(kAudioDevicePropertyJackIsConnected));
    // Registered with global scope, although the rate is later set through an output-scope
    // address. The listener must fire all the same.
    perDevice.listen(device, address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal));

    struct Case {
        const char* what;
        std::function<void()> change;
        Selectors system, device;
    };
    AudioObjectID added = kAudioObjectUnknown;
    // The cases run in order and build on each other: the device made default first is the one
    // removed later, and the repeated rate counts as unchanged only because the case before set
    // it. Each lists the exact selectors, in order, for the system listeners and for the device's.
    // A jack or rate change also fires the system's device list, a layout change does not, and
    // writing the current value fires nothing.
    const Case cases[] = {
        {"default device",
         [&] { ASSERT_TRUE(KWScriptedSetDefaultDevice(device)); },
         {kAudioHardwarePropertyDefaultOutputDevice},
         {}},
        {"same default again", [&] { ASSERT_TRUE(KWScriptedSetDefaultDevice(device)); }, {}, {}},
        {"device added",
         [&] {
             ScriptedDevice other;
             other.name = "Added";
             other.uid = "added";
             // Kept outside the lambda because the next case removes this device.
             added = KWScriptedDeviceAdd(other);
         },
         {kAudioHardwarePropertyDevices},
         {}},
        {"device removed", [&] { ASSERT_TRUE(KWScriptedDeviceRemove(added)); }, {kAudioHardwarePropertyDevices}, {}},
        {"layout",
         [&] {
             // The function edits the description, and the model fires for what differs
             // afterwards, as the "unchanged description" case shows.
             KWScriptedDeviceChange(device, [](ScriptedDevice& d) {
                 d.layout = ScriptedChannelLayout{kAudioChannelLayoutTag_Quadraphonic, 0, {}};
             });
         },
         {},
         {kAudioDevicePropertyPreferredChannelLayout}},
        {"jack",
         [&] { KWScriptedDeviceChange(device, [](ScriptedDevice& d) { d.jack = true; }); },
         {kAudioHardwarePropertyDevices},
         {kAudioDevicePropertyJackIsConnected}},
        {"unchanged description", [&] { KWScriptedDeviceChange(device, [](ScriptedDevice&) {}); }, {}, {}},
        {"nominal rate",
         [&] { ASSERT_EQ(set(device, address(kAudioDevicePropertyNominalSampleRate), 48000.0), noErr); },
         {kAudioHardwarePropertyDevices},
         {kAudioDevicePropertyNominalSampleRate}},
        {"same nominal rate",
         [&] { ASSERT_EQ(set(device, address(kAudioDevicePropertyNominalSampleRate), 48000.0), noErr); },
         {},
         {}},
        {"scripted rate",
         [&] { KWScriptedDeviceChange(device, [](ScriptedDevice& d) { d.rate = 44100; }); },
         {kAudioHardwarePropertyDevices},
         {kAudioDevicePropertyNominalSampleRate}},
        {"default device removed",
         [&] { ASSERT_TRUE(KWScriptedDeviceRemove(device)); },
         {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice},
         {}},
        {"default back",
         [&] { ASSERT_TRUE(KWScriptedSetDefaultDevice(builtin)); },
         {kAudioHardwarePropertyDefaultOutputDevice},
         {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        test.change();
        // Compared as whole vectors, so a missing, doubled or misplaced notification fails.
        // Removing the default device, for example, must give the device list first and then the
        // default, once each.
        EXPECT_EQ(system.settle(), test.system);
        EXPECT_EQ(perDevice.settle(), test.device);
    }
}

TEST(DeviceModel, LayoutListenerOnTheMainQueueStopsAtRemoval) {
    ScriptedDevice description;
    description.name = "Main Queue";
    description.uid = "main-queue";
    AudioObjectID device = KWScriptedDeviceAdd(description);
    auto where = address(kAudioDevicePropertyPreferredChannelLayout);
    {
        Recorder main(dispatch_get_main_queue());
        main.listen(device, where);
        // Swapped labels are enough to count as a layout change, even though the number of
        // channels stays the same.
        KWScriptedDeviceChange(device, [](ScriptedDevice& d) { d.layout->labels = {2, 1}; });
        EXPECT_EQ(main.settle(), Selectors{kAudioDevicePropertyPreferredChannelLayout});
        // A change queued and then the listener removed: the block never runs.
        KWScriptedDeviceChange(device, [](ScriptedDevice& d) { d.layout->labels = {1, 2}; });
        // The main queue runs only when settle() drains it, so the change above is certain to be
        // still waiting at this point. Removal therefore has to cancel a delivery already queued.
        AudioObjectRemovePropertyListenerBlock(device, &where, dispatch_get_main_queue(), main.block);
        EXPECT_EQ(main.settle(), Selectors{});
    }
    // Removing what was never added is an error.
    AudioObjectPropertyListenerBlock stranger = [](UInt32, const AudioObjectPropertyAddress*) {};
    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(device, &where, dispatch_get_main_queue(), stranger), noErr);
}

TEST(DeviceModel, ListenersCanBeRemovedFromInsideAndFromOtherThreads) {
    ScriptedDevice description;
    description.name = "Busy";
    description.uid = "busy";
    description.jack = false;
    AudioObjectID device = KWScriptedDeviceAdd(description);
    auto where = address(kAudioDevicePropertyJackIsConnected);
    auto queue = dispatch_queue_create("test.busy", DISPATCH_QUEUE_SERIAL);
    std::atomic<int> calls{0};
    AudioObjectPropertyListenerBlock self;
    // The block refers to itself by reference, so self has to stay in place until the queue has
    // run dry.
    self = [&](UInt32, const AudioObjectPropertyAddress*) {
        ++calls;
        // Runs inside the delivery it belongs to, so removal must not wait here for that delivery
        // to end, or it would deadlock.
        AudioObjectRemovePropertyListenerBlock(device, &where, queue, self);
    };
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(device, &where, queue, self), noErr);
    // Changes from several threads at once, while the block removes itself.
    std::vector<std::thread> threads;
    // Four threads make 20 changes each. The jack value alternates with j and every thread sets it
    // to true ten times, so starting from false at least one change is sure to fire.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([device, i] {
            for (int j = 0; j < 20; ++j)
                KWScriptedDeviceChange(device, [&](ScriptedDevice& d) { d.jack = (i + j) % 2 == 0; });
        });
    for (auto& thread : threads) thread.join();
    // Lets the deliveries still queued run or be dropped before the count is read.
    dispatch_sync(queue, [] {});
    // Exactly one call, although more changes may have been queued before the block removed
    // itself.
    EXPECT_EQ(calls.load(), 1);
    // Cleared only after the queue is empty, since a running block reads this variable.
    self = {};
}

TEST(DeviceModel, RemovalWaitsForADeliveryInProgress) {
    ScriptedDevice description;
    description.name = "Slow Listener";
    description.uid = "slow-listener";
    description.jack = false;
    AudioObjectID device = KWScriptedDeviceAdd(description);
    auto where = address(kAudioDevicePropertyJackIsConnected);
    // Atomic because the block sets them on another thread while the test reads them.
    std::atomic<bool> started{false}, finished{false};
    AudioObjectPropertyListenerBlock slow = [&](UInt32, const AudioObjectPropertyAddress*) {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    };
    // No queue given: delivered on the model's own queue.
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(device, &where, nullptr, slow), noErr);
    // The delivery happens on another thread, so the loop below waits until the block has started.
    // The removal then falls within its 100 ms sleep.
    KWScriptedDeviceChange(device, [](ScriptedDevice& d) { d.jack = true; });
    while (!started) std::this_thread::yield();
    // Must block until the running call is over. The block uses locals of this test by reference,
    // so returning early would let it touch them after the test has ended.
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(device, &where, nullptr, slow), noErr);
    EXPECT_TRUE(finished) << "the block was still running after its removal returned";
}

TEST(DeviceModel, HogModeTogglesForThisProcessAndRefusesAnotherOwner) {
    ScriptedDevice description;
    description.name = "Hoggable";
    // Exclusive use is visible to other processes by uid, so the process id keeps test runs side
    // by side from getting in each other's way.
    description.uid = "hoggable-" + std::to_string(getpid());
    AudioObjectID device = KWScriptedDeviceAdd(description);
    auto hog = address(kAudioDevicePropertyHogMode);
    SInt32 owner = 0;
    EXPECT_EQ(get(device, hog, &owner), noErr);
    EXPECT_EQ(owner, -1);
    // Writing is a toggle: a free device goes to this process, and the next write, whatever its
    // value, frees it again. The owner reads -1, then this process id, then -1.
    EXPECT_EQ(set(device, hog, SInt32(0)), noErr);
    EXPECT_EQ(get(device, hog, &owner), noErr);
    EXPECT_EQ(owner, getpid());
    EXPECT_EQ(set(device, hog, SInt32(12345)), noErr) << "the value written does not matter";
    EXPECT_EQ(get(device, hog, &owner), noErr);
    EXPECT_EQ(owner, -1);

    // Another owner: no toggle, no output, no rate change; listed as disabled.
    KWScriptedDeviceChange(device, [](ScriptedDevice& d) { d.hogOwner = 1; });
    EXPECT_EQ(set(device, hog, SInt32(0)), kAudioDevicePermissionsError);
    EXPECT_EQ(set(device, address(kAudioDevicePropertyNominalSampleRate), 48000.0), kAudioDevicePermissionsError);
    OSStatus status = noErr;
    // Opening has to fail with the same permission error as the property writes, so callers can
    // tell a taken device from a broken one.
    EXPECT_EQ(AudioOutputOpen(device, 44100, &status), nullptr);
    EXPECT_EQ(status, kAudioDevicePermissionsError);
    // A taken device may still appear in the list, but then it has to be marked as disabled.
    for (auto& info : AudioOutputDevices())
        if (info.deviceID == device) {
            EXPECT_FALSE(info.enabled);
        }
}

}  // namespace
