/*
 * Wraps one audio device, held by its AudioDeviceID, and answers for its identity, channels,
 * speaker layout, volume, exclusive use and sample rates. Initialization reads the name, UID,
 * library index and channel count once and keeps them, while layout, volume, hog owner and sample
 * rate are read from the hardware at each call. Fixed-size values pass through getProperty and
 * arrays of unknown length through copyProperty; some methods call the AudioObject functions
 * directly. A layout change reaches the rest of the program as a notification from a listener that
 * lives as long as the object. Failed reads come back as plain values such as 0, -1, false or
 * null.
 */
#include "engine/KWBassAudioDevice.h"

#include "engine/KWBassAudioDeviceSource.h"
#include "platform/audio/audiolib.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/ChannelLayoutNames.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Used both to read the layout and to add and remove its listener; removal only finds the listener
// if the address is the same one it was added with.
constexpr AudioObjectPropertyAddress kLayoutAddress{kAudioDevicePropertyPreferredChannelLayout,
                                                    kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDefaultDeviceAddress{
    kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// The element defaults to the main one. Initialization passes the wildcard to cover the streams of
// every element, and unchangebleVolume passes a channel number.
AudioObjectPropertyAddress mainAddress(uint32_t selector, uint32_t scope,
                                       uint32_t element = kAudioObjectPropertyElementMain) {
    return {selector, scope, element};
}

// The descriptions a layout block really holds: never more than the bytes read.
uint32_t describedChannels(const AudioChannelLayout& layout, size_t bytes) {
    // The test against the header size keeps the unsigned subtraction from wrapping on a short
    // block. With a 12-byte header and 20-byte descriptions, 52 bytes have room for (52 - 12) / 20
    // = 2, so a claimed count of 6 becomes 2.
    size_t room = bytes > kAudioChannelLayoutHeaderSize
                      ? (bytes - kAudioChannelLayoutHeaderSize) / sizeof(AudioChannelDescription)
                      : 0;
    return uint32_t(std::min<size_t>(layout.mNumberChannelDescriptions, room));
}

// The label or tag as the model names it, for the values this class names; `otherwise` for
// the rest (and for anything that is no 32-bit value).
const char* nameOf(const char* (*name)(uint32_t), int64_t value, bool named, const char* otherwise) {
    // The range is tested before the cast, so a negative or too large value is not cut down to 32
    // bits and mistaken for a real label or tag.
    const char* n = value >= 0 && value <= int64_t(UINT32_MAX) && named ? name(uint32_t(value)) : nullptr;
    return n ? n : otherwise;
}

}  // namespace

// ---- creation ----------------------------------------------------------------------------

std::shared_ptr<KWBassAudioDevice> KWBassAudioDevice::initWithDeviceIndex(uint64_t deviceIndex) {
    // Creation takes two steps because initialize() hands out references to the device itself,
    // which needs a shared_ptr that already owns it; the constructor is too early for that.
    std::shared_ptr<KWBassAudioDevice> device(new KWBassAudioDevice());
    // Only the low 32 bits count, and they are used as the AudioDeviceID: 0x100000005 opens device
    // 5.
    device->initialize(uint32_t(deviceIndex & 0xFFFFFFFFu));
    return device;
}

void KWBassAudioDevice::initialize(uint32_t device) {
    // Set first, since every property read below addresses the device through it.
    audioDeviceID_ = device;

    AudioObjectPropertyAddress streams =
        mainAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementWildcard);
    UInt32 streamBytes = 0;
    // Each stream is a 4-byte ID, so more than 3 bytes means at least one output stream. This must
    // be known before getDeviceIndex, which logs a missing match only for output devices.
    isOutput_ = AudioObjectGetPropertyDataSize(device, &streams, 0, nullptr, &streamBytes) == noErr && streamBytes > 3;

    std::optional<std::string> name = getStringProperty(kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal);
    deviceUID_ = getStringProperty(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeOutput);
    bassDeviceIndex_ = getDeviceIndex(name);
    numberOfChannels_ = getNumberOfChannels();
    deviceName_ = name ? *name : "Device #" + std::to_string(bassDeviceIndex_);

    UInt32 transport = 0;
    if (getProperty(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, sizeof transport, &transport) !=
        noErr)
        transport = 0;
    isAirplay_ = deviceName_ == "AirPlay";
    // For any other transport the list stays empty, and both description() and
    // outputDeviceSourceWithName then find nothing in it.
    if (transport == kAudioDeviceTransportTypeAirPlay) outputDeviceSources_ = getOutputDeviceSources();

    addLayoutListener();

    // Comes last because description() prints the fields filled in above.
    if (kw::UserDefaults::standardUserDefaults().boolForKey("KWBASSExtendedLog"))
        kw::logLine("Finished initializing Audio Device: " + description());
}

// The block is kept in layoutListener_ because the destructor must pass the same block, address
// and queue to take it off again. Changes are delivered on the main queue.
void KWBassAudioDevice::addLayoutListener() {
    std::weak_ptr<KWBassAudioDevice> weakDevice = self<KWBassAudioDevice>();
    // Holds the device weakly: a device released while a change is in flight posts nothing.
    layoutListener_ =
        std::make_unique<AudioObjectPropertyListenerBlock>([weakDevice](UInt32, const AudioObjectPropertyAddress*) {
            if (auto device = weakDevice.lock())
                kw::NotificationCenter::defaultCenter().postNotification(
                    kKWNumberOfChannelsInDesiredLayoutConfigurationNotification, device);
        });
    AudioObjectAddPropertyListenerBlock(audioDeviceID_, &kLayoutAddress, dispatch_get_main_queue(), *layoutListener_);
}

KWBassAudioDevice::~KWBassAudioDevice() {
    // The pointer is null if initialization never got as far as the listener, and then there is
    // nothing to remove.
    if (layoutListener_)
        AudioObjectRemovePropertyListenerBlock(audioDeviceID_, &kLayoutAddress, dispatch_get_main_queue(),
                                               *layoutListener_);
}

// ---- description -------------------------------------------------------------------------

std::string KWBassAudioDevice::description() const {
    std::string uid = deviceUID_ ? *deviceUID_ : "(null)";
    // The ID is printed as a signed number, so one from 2^31 up shows as negative. The layout
    // count is not a stored field: each description queries the device for it.
    std::string text =
        kw::Object::description() + " with deviceName: " + deviceName_ + "; deviceUID: " + uid +
        "; audioDeviceID: " + std::to_string(int32_t(audioDeviceID_)) +
        "; bassDeviceIndex: " + std::to_string(bassDeviceIndex_) +
        "; number of output channels: " + std::to_string(numberOfChannels_) +
        "; number of channels in layout: " + std::to_string(numberOfChannelsInDesiredLayoutConfiguration()) + ";;";
    if (!outputDeviceSources_.empty()) {
        text += " device sources number: " + std::to_string(outputDeviceSources_.size());
        for (const auto& source : outputDeviceSources_) text += " " + (source ? source->description() : "(null)");
    }
    return text;
}

std::string KWBassAudioDevice::humanReadableDeviceName() const {
    // The jack is read at the moment of the call, so the answer can change while deviceName_ stays
    // the same. A failed jack read counts as unplugged and gives the speakers.
    if (deviceName_ == "Built-in Output") return isJackConnected() ? "Headphones" : "Internal Speakers";
    return deviceName_;
}

std::set<std::string> KWBassAudioDevice::keyPathsForValuesAffectingValueForKey(const std::string& key) const {
    auto paths = kw::Observable::keyPathsForValuesAffectingValueForKey(key);
    // Makes a change announced for deviceName count as a change of the readable name too, for
    // those who observe only the latter.
    if (key == "humanReadableDeviceName") paths.insert("deviceName");
    return paths;
}

// ---- layout ------------------------------------------------------------------------------

KWChannelLayoutRef KWBassAudioDevice::copyDevicePreferredLayout() const {
    // Null stands for no layout property, a failed read or a block shorter than the header. In a
    // layout that is returned, the description count is already trimmed, so callers may index up
    // to it without checking the size again.
    if (!AudioObjectHasProperty(audioDeviceID_, &kLayoutAddress)) return nullptr;
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(audioDeviceID_, &kLayoutAddress, 0, nullptr, &size) != noErr ||
        size < kAudioChannelLayoutHeaderSize)
        return nullptr;
    // Room for at least one description, so that the block is a whole AudioChannelLayout.
    size_t room = std::max<size_t>(size, sizeof(AudioChannelLayout));
    // Zeroed memory makes whatever the device leaves unfilled read as 0.
    KWChannelLayoutRef layout(static_cast<AudioChannelLayout*>(std::calloc(1, room)));
    if (!layout) return nullptr;
    // The size goes in as the room offered and comes out as the bytes written, which may be fewer
    // than first announced; hence the second check against the header.
    if (AudioObjectGetPropertyData(audioDeviceID_, &kLayoutAddress, 0, nullptr, &size, layout.get()) != noErr ||
        size < kAudioChannelLayoutHeaderSize)
        return nullptr;
    // A count that claims more descriptions than were read is cut to what is there.
    layout->mNumberChannelDescriptions = describedChannels(*layout, size);
    return layout;
}

int64_t KWBassAudioDevice::numberOfChannelsInDesiredLayoutConfiguration() const {
    KWChannelLayoutRef layout = copyDevicePreferredLayout();
    // Stereo is the common fallback: a missing layout and a tag not listed below both give 2.
    if (!layout) return 2;
    switch (layout->mChannelLayoutTag) {
    case kAudioChannelLayoutTag_UseChannelDescriptions: {
        uint32_t count = layout->mNumberChannelDescriptions;
        if (count == 0 || count == 2) return 2;
        // Unknown marks a channel with no speaker assigned, so it is not counted. Eight
        // descriptions with two Unknown give 6; eight with a single named speaker give 1, raised
        // to 2.
        int64_t speakers = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (layout->mChannelDescriptions[i].mChannelLabel != kAudioChannelLabel_Unknown) ++speakers;
        return std::max<int64_t>(speakers, 2);
    }
    case kAudioChannelLayoutTag_Quadraphonic: return 4;
    case kAudioChannelLayoutTag_Hexagonal:
    case kAudioChannelLayoutTag_MPEG_5_0_B:
    case kAudioChannelLayoutTag_MPEG_5_1_A: return 6;
    default: return 2;
    }
}

// Builds a square matrix, one side per device channel, with a 1 where a speaker label meets the
// position it is described at. Descriptions labelled Right (2), Left (1) on a two-channel device
// set the cells (1, 0) and (0, 1). Only layouts given as descriptions can be turned into one;
// others return null.
KWMatrixRef KWBassAudioDevice::assignmentMatrixForDevice() const {
    const int64_t channels = numberOfChannels();
    KWChannelLayoutRef layout = copyDevicePreferredLayout();
    if (!layout || layout->mChannelLayoutTag != kAudioChannelLayoutTag_UseChannelDescriptions) return nullptr;
    // A negative count is raised to 0 first, since the cast to unsigned would make it enormous.
    KWMatrixRef matrix = KWMatrix::zeroMatrixWithRows(uint64_t(std::max<int64_t>(channels, 0)),
                                                      uint64_t(std::max<int64_t>(channels, 0)));
    bool any = false;
    for (uint32_t i = 0; i < layout->mNumberChannelDescriptions; ++i) {
        AudioChannelLabel label = layout->mChannelDescriptions[i].mChannelLabel;
        // Takes the labels from Left (1) to RightCenter (8). Unknown, coordinates and the later
        // labels have no place in the matrix and are passed over.
        if (label < kAudioChannelLabel_Left || label > kAudioChannelLabel_RightCenter) continue;
        if (int64_t(i) >= channels || int64_t(label) > channels) continue;  // outside the matrix
        matrix->setValue(1, label - 1, i);
        any = true;
    }
    // With no cell set the result is null, so callers do not receive a matrix of zeros, which
    // would carry no assignment.
    return any ? matrix : nullptr;
}

// Tells whether a speaker sits somewhere other than its default place, where position i carries
// label i + 1. Labels 1, 2, 5, 6 give true at i = 2, because 5 is not 3; Unknown positions are
// ignored.
bool KWBassAudioDevice::haseAnyReassignmentForChannelsCount(uint64_t channels) const {
    KWChannelLayoutRef layout = copyDevicePreferredLayout();
    if (!layout || layout->mChannelLayoutTag != kAudioChannelLayoutTag_UseChannelDescriptions) return false;
    const uint32_t count = layout->mNumberChannelDescriptions;
    // A layout of two descriptions is answered false without looking at its labels.
    if (count == 2) return false;
    // With six descriptions and two channels asked about, only the first two positions are
    // compared.
    const uint64_t checked = std::min<uint64_t>(count, channels);
    for (uint64_t i = 0; i < checked; ++i) {
        AudioChannelLabel label = layout->mChannelDescriptions[i].mChannelLabel;
        if (label != kAudioChannelLabel_Unknown && label != i + 1) return true;
    }
    return false;
}

std::string KWBassAudioDevice::channelLayoutLableFor(int64_t label) {
    // The front and height labels, and "Unknown"; coordinates get a text of their own.
    if (label == kAudioChannelLabel_UseCoordinates) return "Use coordinates";
    // A negative label also satisfies the comparison with 15, but nameOf turns it away by its own
    // range test.
    return nameOf(AudioChannelLabelName, label, label <= 15 || label == kAudioChannelLabel_Unknown,
                  "Undef in function");
}

std::string KWBassAudioDevice::tagFromChannelLayout(int64_t tag) {
    // The tags from Mono to SMPTE_DTV, DiscreteInOrder and Unknown.
    const bool named = tag <= kAudioChannelLayoutTag_SMPTE_DTV || tag == kAudioChannelLayoutTag_DiscreteInOrder ||
                       tag == kAudioChannelLayoutTag_Unknown;
    // One upper bound covers a run of tags because a tag holds its layout number in the high 16
    // bits and its channel count in the low 16. A value within the bound that has no name still
    // ends in the fallback text.
    return nameOf(AudioChannelLayoutTagName, tag, named, "Undetermened");
}

// ---- data sources ------------------------------------------------------------------------

std::vector<std::shared_ptr<KWBassAudioDeviceSource>> KWBassAudioDevice::getOutputDeviceSources() {
    std::vector<std::shared_ptr<KWBassAudioDeviceSource>> sources;
    UInt32 size = 0;
    std::vector<unsigned char> data;
    if (copyProperty(kAudioDevicePropertyDataSources, kAudioObjectPropertyScopeOutput, &size, &data) != noErr)
        return sources;
    auto self = this->self<KWBassAudioDevice>();
    // Stops before an incomplete ID at the end: 10 bytes give two sources.
    for (size_t offset = 0; offset + sizeof(UInt32) <= size; offset += sizeof(UInt32)) {
        UInt32 id;
        // Copied out byte by byte, since the buffer is a plain byte array with no type of its own.
        std::memcpy(&id, data.data() + offset, sizeof id);
        sources.push_back(KWBassAudioDeviceSource::initWithSourceID(id, self));
    }
    return sources;
}

// The outcome of the request is not returned; outputDeviceSourceIsSelected reads the current
// source back from the device.
void KWBassAudioDevice::selectOutputDeviceSource(const std::shared_ptr<KWBassAudioDeviceSource>& source) const {
    if (!source) return;
    UInt32 id = source->sourceID();
    AudioObjectPropertyAddress address = mainAddress(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
    AudioObjectSetPropertyData(audioDeviceID_, &address, 0, nullptr, sizeof id, &id);
}

bool KWBassAudioDevice::outputDeviceSourceIsSelected(const std::shared_ptr<KWBassAudioDeviceSource>& source) const {
    if (!source) return false;
    UInt32 current = 0;
    if (getProperty(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput, sizeof current, &current) != noErr)
        return false;
    return current == source->sourceID();
}

std::shared_ptr<KWBassAudioDeviceSource> KWBassAudioDevice::outputDeviceSourceWithName(const std::string& name) const {
    // Searches the list kept since initialization, not the hardware. Where two sources share a
    // name, the first one is returned.
    for (const auto& source : outputDeviceSources_)
        if (source && source->name() == name) return source;
    return nullptr;
}

// ---- state -------------------------------------------------------------------------------

bool KWBassAudioDevice::isSystemDefault() const { return audioDeviceID_ == getDefaultDeviceID(); }

// Asks whether the device has the jack property at all; isJackConnected reads its value and gives
// false in both cases, unplugged or without a jack.
bool KWBassAudioDevice::hasJack() const {
    AudioObjectPropertyAddress address =
        mainAddress(kAudioDevicePropertyJackIsConnected, kAudioObjectPropertyScopeOutput);
    return AudioObjectHasProperty(audioDeviceID_, &address);
}

bool KWBassAudioDevice::isJackConnected() const {
    UInt32 connected = 0;
    if (getProperty(kAudioDevicePropertyJackIsConnected, kAudioObjectPropertyScopeOutput, sizeof connected,
                    &connected) != noErr)
        return false;
    return connected != 0;
}

float KWBassAudioDevice::deviceVolume() const {
    Float32 volume = 0;
    // A device with no volume control on its main element fails this read and so reports 0, the
    // same as one turned fully down.
    if (getProperty(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, sizeof volume, &volume) != noErr)
        return 0;
    return volume;
}

void KWBassAudioDevice::setDeviceVolume(float volume) const {
    Float32 value = volume;
    AudioObjectPropertyAddress address = mainAddress(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput);
    AudioObjectSetPropertyData(audioDeviceID_, &address, 0, nullptr, sizeof value, &value);
}

// True when the main element has a volume control or, failing that, when both channels of the
// preferred stereo pair have one; for a pair of 1 and 2, elements 1 and 2 are tested. True is also
// the answer when the pair cannot be read, so false means a known pair with at least one channel
// lacking the control.
bool KWBassAudioDevice::unchangebleVolume() const {
    AudioObjectPropertyAddress master = mainAddress(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput);
    if (AudioObjectHasProperty(audioDeviceID_, &master)) return true;
    UInt32 channels[2] = {0, 0};
    if (getProperty(kAudioDevicePropertyPreferredChannelsForStereo, kAudioObjectPropertyScopeOutput, sizeof channels,
                    channels) != noErr)
        return true;
    AudioObjectPropertyAddress left =
        mainAddress(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, channels[0]);
    AudioObjectPropertyAddress right =
        mainAddress(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, channels[1]);
    return AudioObjectHasProperty(audioDeviceID_, &left) && AudioObjectHasProperty(audioDeviceID_, &right);
}

int32_t KWBassAudioDevice::transportType() const {
    UInt32 transport = 0;
    if (getProperty(kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeOutput, sizeof transport, &transport) !=
        noErr)
        return 0;
    return int32_t(transport);
}

bool KWBassAudioDevice::isAgrigateDevice() const {
    // A failed transport read arrives here as 0, which matches neither type, so the device counts
    // as an ordinary one.
    UInt32 transport = UInt32(transportType());
    return transport == kAudioDeviceTransportTypeAutoAggregate || transport == kAudioDeviceTransportTypeAggregate;
}

// ---- exclusive use -----------------------------------------------------------------------

int64_t KWBassAudioDevice::hogedProcess() const {
    // The owner is a process ID, and -1 means nobody holds the device. A failed read gives -1 too,
    // so it looks the same as a free device.
    SInt32 owner = -1;
    if (getProperty(kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput, sizeof owner, &owner) != noErr)
        return -1;
    return owner;
}

void KWBassAudioDevice::trigerHoge() const {
    // The model toggles this process's exclusive use whatever value is written.
    SInt32 value = SInt32(getpid());
    AudioObjectPropertyAddress address = mainAddress(kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput);
    AudioObjectSetPropertyData(audioDeviceID_, &address, 0, nullptr, sizeof value, &value);
}

bool KWBassAudioDevice::isInHogMode() const { return !isAgrigateDevice() && hogedProcess() != -1; }

bool KWBassAudioDevice::isHogedByCurrentProcess() const { return hogedProcess() == int64_t(getpid()); }

bool KWBassAudioDevice::hogDevice() const {
    // Nothing is written if any process already holds the device: toggling would release our own
    // hold. Aggregate devices are left alone as well.
    if (!isInHogMode() && !isAgrigateDevice()) {
        trigerHoge();
        kw::logLine("Hogging to audio device: " + deviceName_);
    }
    // The owner is read back, so the result reflects what the device reports: true if this process
    // held it before or got it now, false if another process has it.
    return isHogedByCurrentProcess();
}

bool KWBassAudioDevice::unhogDevice() const {
    if (isHogedByCurrentProcess()) {
        kw::logLine("Unhogging audio device: " + deviceName_);
        trigerHoge();
    }
    // True means only that this process does not hold the device; that includes a device held by
    // another process all along.
    return !isHogedByCurrentProcess();
}

// ---- sample rates ------------------------------------------------------------------------

std::optional<std::vector<float>> KWBassAudioDevice::supportedSampleRates() const {
    // An empty list and nullopt differ: the first is a device that reported no rates, the second a
    // read that failed.
    UInt32 size = 0;
    std::vector<unsigned char> data;
    if (OSStatus status = copyProperty(kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeOutput,
                                       &size, &data)) {
        kw::logFormat("Error get kAudioDevicePropertyAvailableNominalSampleRates = %d", int(status));
        return std::nullopt;
    }
    std::vector<float> rates;
    for (size_t offset = 0; offset + sizeof(AudioValueRange) <= size; offset += sizeof(AudioValueRange)) {
        AudioValueRange range;
        std::memcpy(&range, data.data() + offset, sizeof range);
        // Each range is represented by its lower end. A fixed rate has equal ends, so nothing is
        // lost there, while a range of 44100 to 96000 contributes just 44100.
        rates.push_back(float(range.mMinimum));
    }
    return rates;
}

bool KWBassAudioDevice::supportsSampleRate(double rate) const {
    auto rates = supportedSampleRates();
    // Exact comparison works for whole rates, since a float holds integers up to 2^24 without
    // rounding. A failed read means not supported.
    return rates && std::any_of(rates->begin(), rates->end(), [rate](float r) { return double(r) == rate; });
}

int64_t KWBassAudioDevice::bestCompatibleSampleRateTo(int64_t rate) const {
    auto rates = supportedSampleRates();
    if (!rates || rates->empty()) return 0;
    // Differences in 32-bit signed integers, as the device's rates are.
    auto distance = [target = int32_t(rate)](int32_t x) {
        // Subtracting as unsigned lets the difference wrap without undefined behaviour, and
        // widening to 64 bits before abs keeps the lowest 32-bit value from overflowing.
        return std::abs(int64_t(int32_t(uint32_t(x) - uint32_t(target))));
    };
    // For 88200 with rates 44100, 48000 and 96000 the distances are 44100, 40200 and 7800, so
    // 96000 wins. The comparison is strict, so on a tie the earlier entry stays: 46050 is 1950
    // away from both 44100 and 48000.
    int32_t best = int32_t(rates->front());
    for (float x : *rates)
        if (distance(int32_t(x)) < distance(best)) best = int32_t(x);
    return best;
}

int64_t KWBassAudioDevice::sampleRate() const {
    Float64 rate = 0;
    if (getProperty(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput, sizeof rate, &rate) !=
        noErr)
        return 0;
    return int64_t(rate);
}

void KWBassAudioDevice::setSampleRate(int64_t rate) const {
    // Skips the write when the device already runs at this rate. A failed read counts as 0, so a
    // real rate is still sent then.
    if (double(rate) == double(sampleRate())) return;
    Float64 value = Float64(rate);
    AudioObjectPropertyAddress address =
        mainAddress(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput);
    if (AudioObjectSetPropertyData(audioDeviceID_, &address, 0, nullptr, sizeof value, &value) != noErr)
        kw::logLine("Couldn't set sample rate for device: " + description());
}

// ---- lower level -------------------------------------------------------------------------

OSStatus KWBassAudioDevice::getProperty(uint32_t selector, uint32_t scope, uint32_t size, void* data) const {
    AudioObjectPropertyAddress address = mainAddress(selector, scope);
    // The size returned is dropped, so this suits only values of a known fixed size; callers set
    // their variable beforehand.
    UInt32 ioSize = size;
    return AudioObjectGetPropertyData(audioDeviceID_, &address, 0, nullptr, &ioSize, data);
}

std::optional<std::string> KWBassAudioDevice::getStringProperty(uint32_t selector, uint32_t scope) const {
    AudioStringRef string = nullptr;
    if (getProperty(selector, scope, sizeof string, &string) != noErr || !string) return std::nullopt;
    // The text is copied out before the release, as the string returned by the property belongs to
    // the caller and must be let go exactly once.
    std::string text = AudioStringGetUTF8(string);
    AudioStringRelease(string);
    return text;
}

OSStatus KWBassAudioDevice::copyProperty(uint32_t selector, uint32_t scope, uint32_t* size,
                                         std::vector<unsigned char>* data) const {
    AudioObjectPropertyAddress address = mainAddress(selector, scope);
    UInt32 bytes = 0;
    // If the size query fails, neither output is touched, so callers start with a size of 0.
    if (OSStatus status = AudioObjectGetPropertyDataSize(audioDeviceID_, &address, 0, nullptr, &bytes)) return status;
    // At least one byte is allocated so that the pointer is usable even for an empty property.
    // Callers must therefore go by the returned size, not by the length of the vector.
    data->assign(std::max<UInt32>(bytes, 1), 0);
    OSStatus status = AudioObjectGetPropertyData(audioDeviceID_, &address, 0, nullptr, &bytes, data->data());
    *size = status == noErr ? bytes : 0;
    return status;
}

int64_t KWBassAudioDevice::getDeviceIndex(const std::optional<std::string>& name) const {
    if (!name) return -1;
    // Device 0 is the library's silent device, never a match.
    BASS_DEVICEINFO info{};
    // The library and Core Audio number devices differently, so the name is the link between them.
    // The loop ends at the first index the library rejects, and of several enabled devices with
    // the same name the first is taken.
    for (DWORD device = 1; BASS_GetDeviceInfo(device, &info); ++device) {
        if ((info.flags & BASS_DEVICE_ENABLED) && info.name && *name == info.name) return int64_t(device);
    }
    if (isOutput_) kw::logLine("Couldn't determine bass number for device name: " + *name);
    return -1;
}

int64_t KWBassAudioDevice::getNumberOfChannels() const {
    AudioObjectPropertyAddress address =
        mainAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(audioDeviceID_, &address, 0, nullptr, &size) != noErr || size == 0) return 0;
    // At least one whole AudioBufferList is allocated, so the count at its head can be copied even
    // when the device announces fewer bytes.
    std::vector<unsigned char> data(std::max<size_t>(size, sizeof(AudioBufferList)), 0);
    if (AudioObjectGetPropertyData(audioDeviceID_, &address, 0, nullptr, &size, data.data()) != noErr) return 0;
    if (size < offsetof(AudioBufferList, mBuffers)) return 0;
    UInt32 buffers;
    std::memcpy(&buffers, data.data(), sizeof buffers);
    // Never more buffers than were read.
    buffers = std::min<UInt32>(buffers, UInt32((size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer)));
    // The device's channels may be spread over several buffers, one per stream: buffers of 2 and 6
    // channels add up to 8.
    int64_t channels = 0;
    for (UInt32 i = 0; i < buffers; ++i) {
        AudioBuffer buffer;
        std::memcpy(&buffer, data.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer),
                    sizeof buffer);
        channels += buffer.mNumberChannels;
    }
    return channels;
}

// ---- class operations --------------------------------------------------------------------

uint32_t KWBassAudioDevice::getDefaultDeviceID() {
    AudioDeviceID device = 0;
    UInt32 size = sizeof device;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultDeviceAddress, 0, nullptr, &size, &device) !=
        noErr) {
        kw::logLine("Error ocured during default audio device getter");
        // 0 is the ID of no object, so isSystemDefault is false for every real device after a
        // failed read.
        return 0;
    }
    return device;
}

bool KWBassAudioDevice::setDefaultDeviceID(uint32_t device) {
    AudioDeviceID value = device;
    if (AudioObjectSetPropertyData(kAudioObjectSystemObject, &kDefaultDeviceAddress, 0, nullptr, sizeof value,
                                   &value) != noErr) {
        kw::logLine("Error ocured during default audio device setter");
        return false;
    }
    return true;
}

std::string KWBassAudioDevice::getNameForDeviceWithID(uint32_t device) {
    char name[1024] = {};
    UInt32 size = sizeof name;
    AudioObjectPropertyAddress address = mainAddress(kAudioDevicePropertyDeviceName, kAudioObjectPropertyScopeGlobal);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, name) != noErr) {
        kw::logFormat("Error ocured whyle reciving name for device with id: %d", int(device));
        return "";
    }
    // Ends the text even if the device filled the whole buffer; such a name is cut to 1023 bytes.
    name[sizeof name - 1] = 0;
    return name;
}

std::string KWBassAudioDevice::getDefaultDeviceName() { return getNameForDeviceWithID(getDefaultDeviceID()); }
