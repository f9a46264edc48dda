// Helpers of the engine's playing tests: a source on a real decoding stream, scripted output
// devices that write what they play, an engine on such a device, and reading what was heard.
#pragma once

#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSource.h"
#include "engine/KWOutputMixer.h"
#include "platform/coreaudio/ScriptedDevices.h"
#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kw::test {

// A source on a decoding stream of a file, applying its matrix in the mixer as the file kind
// does: resized to the output's speakers × the source's channels.
class TestSource final : public KWBassSource {
public:
    static std::shared_ptr<TestSource> open(const std::string& path) {
        const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        EXPECT_NE(stream, 0u) << path;
        if (!stream) return nullptr;
        return std::shared_ptr<TestSource>(new TestSource(kw::URL::fileURLWithPath(path), stream));
    }
    TestSource(kw::URLRef url, uint32_t handle) : KWBassSource(std::move(url)) { setSourceHandle(handle); }

    void setUpMatrix() override {
        BASS_INFO info{};
        BASS_GetInfo(&info);
        BASS_CHANNELINFO channel{};
        BASS_ChannelGetInfo(sourceHandle(), &channel);
        if (!mixerMatrix()) return;
        KWMatrixRef sized = mixerMatrix()->matrixWithRows(info.speakers, channel.chans);
        std::vector<float> values;
        for (uint64_t r = 0; r < sized->rows(); ++r)
            for (uint64_t c = 0; c < sized->columns(); ++c) values.push_back(float(sized->valueAtRow(r, c)));
        BASS_Mixer_ChannelSetMatrix(sourceHandle(), values.data());
    }
    // In a mixer its end is reported when heard, as the file kind's is, not when decoded: the
    // engine's advance at the end then stops the output only once the last frame was played.
    void generateEndSync() override {
        removeEndSyncs();
        if (!BASS_Mixer_ChannelGetMixer(sourceHandle())) {
            KWBassSource::generateEndSync();
            return;
        }
        heardEnd_.set(sourceHandle(), BASS_SYNC_END | BASS_SYNC_ONETIME, 0, __outputEndSyncKW, weak_from_this(),
                      kw::bass::Sync::Side::Mixer);
    }
    void removeEndSyncs() override {
        KWBassSource::removeEndSyncs();
        heardEnd_.reset();
    }
    // Frees the channel, as a source whose stream went away.
    void freeChannel() {
        heardEnd_.reset();
        setSourceHandle(0);
    }
    std::string className() const override { return "TestSource"; }

private:
    kw::bass::Sync heardEnd_;
};

// A WAV whose channels hold constant levels, `seconds` long.
inline std::string levelsFile(const std::string& name, const std::vector<float>& levels, double seconds,
                              unsigned rate = 44100) {
    const std::string path = (scratchDir() / (name + ".wav")).string();
    std::vector<float> samples(size_t(seconds * rate) * levels.size());
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = levels[i % levels.size()];
    writeWav(path, rate, unsigned(levels.size()), samples);
    return path;
}

// A scripted output device writing what it plays to a WAV of its own.
struct OutputDevice {
    AudioObjectID id = 0;
    std::string output;
    std::string name;
};

inline OutputDevice addOutputDevice(const std::string& stem, UInt32 channels,
                                    std::optional<ScriptedChannelLayout> layout) {
    static int counter = 0;
    OutputDevice device;
    device.name = stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    device.output = (scratchDir() / (device.name + ".wav")).string();
    ScriptedDevice description;
    description.name = device.name;
    description.uid = "kwtest:" + device.name;
    description.channels = channels;
    description.layout = std::move(layout);
    description.output = device.output;
    device.id = KWScriptedDeviceAdd(description);
    EXPECT_NE(device.id, kAudioObjectUnknown);
    return device;
}

inline ScriptedChannelLayout labels(std::vector<AudioChannelLabel> labels) { return {0, 0, std::move(labels)}; }

// Drains the main queue until `done`, up to a generous limit.
template <class Pred>
bool drainUntil(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    return kw_dispatch_main_drain(limit, [&] { return bool(done()); });
}

// Names the output device on the engine's device manager, as a host does, and waits until the
// engine has switched to it.
inline std::shared_ptr<KWBassAudioDevice> useDevice(const std::shared_ptr<KWBass>& engine, const std::string& name) {
    engine->deviceManager()->setAudioDeviceOutputName(name);
    EXPECT_TRUE(drainUntil([&] {
        return engine->currentAudioDevice() && engine->currentAudioDevice()->deviceName() == name;
    })) << name;
    return engine->currentAudioDevice();
}

// The names of the devices the audio library is initialised on, in its order.
inline std::vector<std::string> initialisedDevices() {
    std::vector<std::string> names;
    BASS_DEVICEINFO info{};
    for (DWORD device = 0; BASS_GetDeviceInfo(device, &info); ++device)
        if (info.flags & BASS_DEVICE_INIT) names.push_back(info.name);
    return names;
}

// Attaches the source to the engine's output mixer and plays it until all of it is decoded and
// the mixer has stopped; false when that does not come.
inline bool playToItsEnd(const std::shared_ptr<KWBass>& engine, const std::shared_ptr<KWBassSource>& source) {
    EXPECT_TRUE(engine->attachSourceToMixer(source));
    BASS_Start();
    engine->outputMixer()->play();
    return waitFor([&] {
        return BASS_ChannelGetPosition(source->sourceHandle(), BASS_POS_BYTE) ==
                   BASS_ChannelGetLength(source->sourceHandle(), BASS_POS_BYTE) &&
               !engine->outputMixer()->isPlaying();
    });
}

// Interleaved frames of `channels` channels as one vector per channel.
inline std::vector<std::vector<float>> perChannel(const std::vector<float>& interleaved, size_t channels) {
    std::vector<std::vector<float>> out(channels);
    for (size_t i = 0; i + channels <= interleaved.size(); i += channels)
        for (size_t c = 0; c < channels; ++c) out[c].push_back(interleaved[i + c]);
    return out;
}

// Per channel, the value held most of the time over the frames where any channel sounds: the
// levels of a constant-level source as heard.
inline std::vector<float> heldLevels(const std::vector<float>& interleaved, size_t channels) {
    std::vector<std::map<float, size_t>> counts(channels);
    for (size_t i = 0; i + channels <= interleaved.size(); i += channels) {
        bool sounds = false;
        for (size_t c = 0; c < channels; ++c) sounds |= interleaved[i + c] != 0;
        if (!sounds) continue;
        for (size_t c = 0; c < channels; ++c) ++counts[c][interleaved[i + c]];
    }
    std::vector<float> levels(channels, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
        size_t most = 0;
        for (auto [value, count] : counts[c])
            if (count > most) levels[c] = value, most = count;
    }
    return levels;
}

}  // namespace kw::test
