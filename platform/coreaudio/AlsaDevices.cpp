// ALSA devices: each playback PCM of each card, and the PCMs that the ALSA configuration
// defines with a description (user asoundrc, system configuration). Rates are tested one by
// one and reported as discrete values; channel maps become layouts; the card's simple mixer is
// the volume and its "Headphone ... Jack" control the jack.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/coreaudio/internal/Hardware.h"
#include "platform/coreaudio/internal/Scripted.h"

namespace kw::coreaudio {
namespace {

// The closing function is a template argument, so the deleter has no data and a PcmPtr, CtlPtr or
// MixerPtr is expected to cost no more than a bare pointer. Handles held this way close on every
// early return.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
// These three wrappers exist because Freer takes a function returning void, while the ALSA close
// calls return an int, which is dropped here.
void closePcm(snd_pcm_t* pcm) { snd_pcm_close(pcm); }
void closeCtl(snd_ctl_t* ctl) { snd_ctl_close(ctl); }
void closeMixer(snd_mixer_t* mixer) { snd_mixer_close(mixer); }
using PcmPtr = std::unique_ptr<snd_pcm_t, Freer<snd_pcm_t, closePcm>>;
using CtlPtr = std::unique_ptr<snd_ctl_t, Freer<snd_ctl_t, closeCtl>>;
using MixerPtr = std::unique_ptr<snd_mixer_t, Freer<snd_mixer_t, closeMixer>>;

// ALSA's channel positions as the model's channel labels.
AudioChannelLabel labelForPosition(unsigned position) {
    switch (position) {
    case SND_CHMAP_MONO: return kAudioChannelLabel_Mono;
    case SND_CHMAP_FL: return kAudioChannelLabel_Left;
    case SND_CHMAP_FR: return kAudioChannelLabel_Right;
    // The rear pair takes the plain surround labels and the side pair below takes the "direct"
    // ones, so an eight-channel map that has both pairs still gives each channel its own label.
    case SND_CHMAP_RL: return kAudioChannelLabel_LeftSurround;
    case SND_CHMAP_RR: return kAudioChannelLabel_RightSurround;
    case SND_CHMAP_FC: return kAudioChannelLabel_Center;
    case SND_CHMAP_LFE: return kAudioChannelLabel_LFEScreen;
    case SND_CHMAP_SL: return kAudioChannelLabel_LeftSurroundDirect;
    case SND_CHMAP_SR: return kAudioChannelLabel_RightSurroundDirect;
    case SND_CHMAP_RC: return kAudioChannelLabel_CenterSurround;
    case SND_CHMAP_FLC: return kAudioChannelLabel_LeftCenter;
    case SND_CHMAP_FRC: return kAudioChannelLabel_RightCenter;
    case SND_CHMAP_RLC: return kAudioChannelLabel_RearSurroundLeft;
    case SND_CHMAP_RRC: return kAudioChannelLabel_RearSurroundRight;
    case SND_CHMAP_TC: return kAudioChannelLabel_TopCenterSurround;
    case SND_CHMAP_TFL: return kAudioChannelLabel_VerticalHeightLeft;
    case SND_CHMAP_TFC: return kAudioChannelLabel_VerticalHeightCenter;
    case SND_CHMAP_TFR: return kAudioChannelLabel_VerticalHeightRight;
    case SND_CHMAP_NA: return kAudioChannelLabel_Unused;
    // Positions without a counterpart still yield a label, so the label list keeps one entry per
    // channel and later channels do not shift.
    default: return kAudioChannelLabel_Unknown;
    }
}

// ALSA's default channel order, for PCMs that report no channel map.
std::vector<AudioChannelLabel> defaultLabels(UInt32 channels) {
    static const AudioChannelLabel order[] = {kAudioChannelLabel_Left,
                                              kAudioChannelLabel_Right,
                                              kAudioChannelLabel_LeftSurround,
                                              kAudioChannelLabel_RightSurround,
                                              kAudioChannelLabel_Center,
                                              kAudioChannelLabel_LFEScreen,
                                              kAudioChannelLabel_LeftSurroundDirect,
                                              kAudioChannelLabel_RightSurroundDirect};
    // One channel is a special case because the table would call it Left.
    if (channels == 1) return {kAudioChannelLabel_Mono};
    std::vector<AudioChannelLabel> labels;
    // A count of 4 gives Left, Right, LeftSurround, RightSurround; a count of 6 adds Center and
    // LFEScreen. Channels past the eighth become Unknown, which also keeps the index inside the
    // table.
    for (UInt32 i = 0; i < channels; ++i) labels.push_back(i < 8 ? order[i] : kAudioChannelLabel_Unknown);
    return labels;
}

// What probing a PCM found. With ok set, rates has at least one entry, which describe relies on,
// and labels has one entry per channel.
struct Probe {
    bool ok = false;
    UInt32 channels = 2;
    std::vector<Float64> rates;
    std::vector<AudioChannelLabel> labels;
};

// Opens the PCM briefly to learn its rates and channel layout, and closes it again on return. Each
// early return leaves ok false, which callers take to mean that the PCM is not to be listed by
// this name.
Probe probe(const std::string& pcmName) {
    Probe result;
    snd_pcm_t* raw = nullptr;
    // Non-blocking, so that a PCM in use by someone else fails at once instead of holding up the
    // scan until it is free.
    if (snd_pcm_open(&raw, pcmName.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return result;
    PcmPtr pcm(raw);
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_any(pcm.get(), params) < 0) return result;
    // The test leaves params as it was, so each rate is judged against the full set of
    // configurations, and so are the channel limits read below.
    for (Float64 rate : standardRates())
        if (snd_pcm_hw_params_test_rate(pcm.get(), params, unsigned(rate), 0) == 0) result.rates.push_back(rate);
    unsigned minimum = 0, maximum = 0;
    snd_pcm_hw_params_get_channels_min(params, &minimum);
    snd_pcm_hw_params_get_channels_max(params, &maximum);
    if (snd_pcm_chmap_query_t** maps = snd_pcm_query_chmaps(pcm.get())) {
        const snd_pcm_chmap_t* best = nullptr;
        // Takes the map with the most channels, up to 8. Only a strictly larger map replaces the
        // best so far, so among maps of 2, 6 and 6 channels the first 6-channel one wins.
        for (snd_pcm_chmap_query_t** map = maps; *map; ++map)
            if ((*map)->map.channels <= 8 && (!best || (*map)->map.channels > best->channels)) best = &(*map)->map;
        if (best) {
            for (unsigned i = 0; i < best->channels; ++i) result.labels.push_back(labelForPosition(best->pos[i]));
            result.channels = best->channels;
        }
        // best points into this memory, so its labels have to be copied out before the maps are
        // freed.
        snd_pcm_free_chmaps(maps);
    }
    // Reached when there is no map of 8 channels or fewer. A range of 1 to 32 gives 2 channels, 4
    // to 8 gives 4, and 1 to 1 gives 1, which defaultLabels calls Mono.
    if (result.labels.empty()) {
        // Plug-ins take any count: stereo when it is allowed, else the nearest allowed count.
        result.channels = (minimum <= 2 && 2 <= maximum) ? 2 : std::clamp<unsigned>(minimum, 1, 8);
        result.labels = defaultLabels(result.channels);
    }
    result.ok = !result.rates.empty();
    return result;
}

// An output on a PCM, blocking on the device's own buffer.
class AlsaSink final : public Sink {
public:
    // Tries the formats in turn on one open handle and gives the sink the first that the PCM
    // accepts. Returns null with *status set on failure; on success *status is not written.
    static std::unique_ptr<Sink> open(const std::string& pcmName, UInt32 rate, UInt32 channels, OSStatus* status) {
        snd_pcm_t* raw = nullptr;
        if (snd_pcm_open(&raw, pcmName.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
            *status = kAudioHardwareBadDeviceError;
            return nullptr;
        }
        PcmPtr pcm(raw);
        // Float where the device takes it, else the widest integer format, converted here.
        for (snd_pcm_format_t format : {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE}) {
            // The 0 forbids resampling by ALSA, so a rate the PCM cannot run at fails here rather
            // than being converted. The last argument is the wanted latency in microseconds: 0.1
            // s, or 4800 frames at 48000 Hz.
            if (snd_pcm_set_params(pcm.get(), format, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 0, 100000) == 0) {
                snd_pcm_uframes_t buffer = 0, period = 0;
                snd_pcm_get_params(pcm.get(), &buffer, &period);
                return std::unique_ptr<Sink>(new AlsaSink(std::move(pcm), format, rate, channels, UInt32(period)));
            }
        }
        *status = kAudioDeviceUnsupportedFormatError;
        return nullptr;
    }

    // Returns how many frames the device took, which is less than count when the sink is
    // interrupted or fails. The handle is non-blocking, so the waiting is done in this loop, where
    // the interrupted flag can be checked between steps.
    size_t write(const float* frames, size_t count, const std::atomic<bool>& interrupted) override {
        size_t done = 0;
        while (done < count && !interrupted.load(std::memory_order_relaxed) && !failed_) {
            snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_.get());
            if (room < 0) {
                if (!recover(int(room))) break;
                continue;
            }
            if (room == 0) {
                // The wait ends after 20 ms even if no room appears, which bounds how long an
                // interruption can go unnoticed here.
                snd_pcm_wait(pcm_.get(), 20);
                continue;
            }
            // Limited by the device's room, by what is left, and by chunkFrames_, since convert's
            // buffer holds no more than one chunk.
            size_t n = std::min<size_t>({size_t(room), count - done, chunkFrames_});
            const void* data = convert(frames + done * channels_, n);
            snd_pcm_sframes_t written = snd_pcm_writei(pcm_.get(), data, n);
            if (written < 0) {
                // No room after all: this is not an error, so the loop asks for the room again
                // without going through recover.
                if (written == -EAGAIN) continue;
                if (!recover(int(written))) break;
                continue;
            }
            // The device may take fewer than n frames; the next pass converts and sends again from
            // the first frame not taken.
            done += size_t(written);  // the device starts by itself once its buffer is full
            noteDelay();
        }
        return done;
    }

    uint64_t bufferedFrames() const override {
        // From the last delay the writer read, aged by the clock: no ALSA call off the writer's thread.
        int64_t delay = lastDelay_.load(std::memory_order_relaxed);
        int64_t age = nowNs() - lastDelayNs_.load(std::memory_order_relaxed);
        // With 4800 frames of delay noted 50 ms ago at 48000 Hz, 2400 have since played and 2400
        // remain. Once the clock passes the noted delay the result is negative and is reported as
        // 0.
        delay -= int64_t(double(age) * rate_ / 1e9);
        return delay > 0 ? uint64_t(delay) : 0;
    }

    // Dropping stops playback at once and throws away what is queued. That leaves the PCM unable
    // to take frames, so it must be prepared again before the next write. The noted delay is
    // cleared because nothing is buffered any more.
    void discard() override {
        snd_pcm_drop(pcm_.get());
        snd_pcm_prepare(pcm_.get());
        lastDelay_ = 0;
    }

    UInt32 periodFrames() const override { return period_; }
    bool failed() const override { return failed_; }

private:
    // Takes over a PCM whose parameters are already set. A reported period of 0 becomes 1024
    // frames, so that chunks are never empty and write can make progress. chunkFrames_ is
    // initialised from period_, so period_ must stay declared before it.
    AlsaSink(PcmPtr pcm, snd_pcm_format_t format, UInt32 rate, UInt32 channels, UInt32 period)
        : pcm_(std::move(pcm)),
          format_(format),
          rate_(rate),
          channels_(channels),
          period_(period ? period : 1024),
          chunkFrames_(period_) {
        // Four bytes per sample fit the 32-bit format and are twice what the 16-bit one needs.
        // Sizing the buffer here means that write never allocates.
        if (format_ != SND_PCM_FORMAT_FLOAT_LE) converted_.resize(size_t(chunkFrames_) * channels_ * 4);
    }

    // Uses the steady clock, so that setting the system time does not distort the age of the noted
    // delay.
    static int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Returns interleaved samples in the device's format. Float data is passed through in the
    // caller's own memory; otherwise the result lies in converted_ and holds until the next call.
    // count must not exceed chunkFrames_.
    const void* convert(const float* frames, size_t count) {
        size_t samples = count * channels_;
        if (format_ == SND_PCM_FORMAT_FLOAT_LE) return frames;
        // Worked out in double because a float cannot hold 2147483647: it would round up to
        // 2147483648, and a full-scale sample would overflow the integer. A sample of 0.5 becomes
        // 1073741823.
        if (format_ == SND_PCM_FORMAT_S32_LE) {
            auto* out = reinterpret_cast<int32_t*>(converted_.data());
            for (size_t i = 0; i < samples; ++i)
                out[i] = int32_t(std::clamp(double(frames[i]), -1.0, 1.0) * 2147483647.0);
        } else {
            auto* out = reinterpret_cast<int16_t*>(converted_.data());
            // Clamping comes before scaling, so an input of 1.5 gives 32767 instead of
            // overflowing. The scale is symmetric: -1.0 gives -32767, and 0.5 gives 16383.
            for (size_t i = 0; i < samples; ++i) out[i] = int16_t(std::clamp(frames[i], -1.0f, 1.0f) * 32767.0f);
        }
        return converted_.data();
    }

    // ALSA can bring a stream back after an underrun, a suspend or an interrupted call, and write
    // then carries on. Any other error sets failed_, which nothing clears, so later writes return
    // 0 frames.
    bool recover(int error) {
        if (snd_pcm_recover(pcm_.get(), error, 1) == 0) return true;
        failed_ = true;
        return false;
    }

    // Called by write after each successful transfer. The delay is stored with the time it was
    // read, since bufferedFrames needs both to work out what is left. If the delay cannot be read,
    // the previous pair stays in use.
    void noteDelay() {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_.get(), &delay) == 0) {
            lastDelay_.store(delay, std::memory_order_relaxed);
            lastDelayNs_.store(nowNs(), std::memory_order_relaxed);
        }
    }

    PcmPtr pcm_;
    const snd_pcm_format_t format_;
    const UInt32 rate_;
    const UInt32 channels_;
    const UInt32 period_;
    const size_t chunkFrames_;
    std::vector<unsigned char> converted_;  // made once, at open
    // The delay in frames and the time it was read. They are atomic because bufferedFrames may
    // read them on another thread than the writer's.
    std::atomic<int64_t> lastDelay_{0};
    std::atomic<int64_t> lastDelayNs_{0};
    std::atomic<bool> failed_{false};
};

// A card's controls: the simple mixer's playback volume and the headphone jack.
class AlsaDevice final : public Device {
public:
    // A card of -1 means no mixer and no jack. The parameter state hides the member of that name
    // and has been moved from, hence this->state in the body.
    AlsaDevice(AudioObjectID id, AudioStreamID stream, ScriptedDevice state, std::string pcmName, int card)
        : Device(id, stream, DeviceKind::alsa, std::move(state)), pcmName_(std::move(pcmName)), card_(card) {
        if (card_ >= 0) {
            this->state.volume = readVolume();
            // The name is looked up once and kept; an empty name stands for "no jack" from here
            // on. readJack needs it, so this has to come first.
            jackName_ = findJack();
        }
        if (!jackName_.empty()) this->state.jack = readJack();
    }

    std::optional<Float32> volume(UInt32 element) const override {
        // state.volume only tells whether a usable volume was found when the device was made. The
        // value itself is read from the mixer each time, so changes made by other programs show
        // up.
        if (element != kAudioObjectPropertyElementMain || !state.volume) return std::nullopt;
        return readVolume();
    }
    bool setVolume(UInt32 element, Float32 value) override {
        if (element != kAudioObjectPropertyElementMain || !state.volume) return false;
        return withElement([&](snd_mixer_elem_t* elem) {
            long minimum = 0, maximum = 0;
            snd_mixer_selem_get_playback_volume_range(elem, &minimum, &maximum);
            // Maps 0 to 1 onto the mixer's own range, rounding to the nearest step. On a range of
            // 0 to 87, a value of 0.5 becomes 43.5, then level 44, which readVolume gives back as
            // about 0.506.
            long level = minimum + long(double(value) * double(maximum - minimum) + 0.5);
            return snd_mixer_selem_set_playback_volume_all(elem, level) == 0;
        });
    }
    std::optional<bool> jack() const override {
        if (jackName_.empty()) return std::nullopt;
        return readJack();
    }

    bool hasJack() const { return !jackName_.empty(); }
    int card() const { return card_; }

    std::unique_ptr<Sink> openSink(UInt32 rate, UInt32 channels, const std::string&, bool, OSStatus* status) override {
        return AlsaSink::open(pcmName_, rate, channels, status);
    }

private:
    // Opens the card's mixer, picks its volume element and hands it to use. The mixer closes on
    // return, so use must not keep the element. The result is false when the mixer cannot be
    // opened, no element has a playback volume, or use itself returns false.
    template <typename F>
    bool withElement(F&& use) const {
        snd_mixer_t* raw = nullptr;
        if (snd_mixer_open(&raw, 0) < 0) return false;
        MixerPtr mixer(raw);
        std::string device = "hw:" + std::to_string(card_);
        if (snd_mixer_attach(raw, device.c_str()) < 0 || snd_mixer_selem_register(raw, nullptr, nullptr) < 0 ||
            snd_mixer_load(raw) < 0)
            return false;
        snd_mixer_elem_t* chosen = nullptr;
        // The names are in order of preference and each is searched through the whole mixer, so
        // Master wins over PCM even when PCM is listed first.
        for (const char* name : {"Master", "PCM", "Speaker", "Headphone"}) {
            for (snd_mixer_elem_t* elem = snd_mixer_first_elem(raw); elem; elem = snd_mixer_elem_next(elem))
                if (std::strcmp(snd_mixer_selem_get_name(elem), name) == 0 &&
                    snd_mixer_selem_has_playback_volume(elem)) {
                    chosen = elem;
                    break;
                }
            if (chosen) break;
        }
        // None of the known names has a playback volume: settle for the first element that has
        // one.
        for (snd_mixer_elem_t* elem = snd_mixer_first_elem(raw); elem && !chosen; elem = snd_mixer_elem_next(elem))
            if (snd_mixer_selem_has_playback_volume(elem)) chosen = elem;
        return chosen && use(chosen);
    }

    std::optional<Float32> readVolume() const {
        std::optional<Float32> result;
        withElement([&](snd_mixer_elem_t* elem) {
            long minimum = 0, maximum = 0, level = 0;
            snd_mixer_selem_get_playback_volume_range(elem, &minimum, &maximum);
            // An empty range would divide by zero below, so it counts as having no volume. The
            // front left channel speaks for all, as setVolume sets every channel to the same
            // level.
            if (maximum <= minimum || snd_mixer_selem_get_playback_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, &level) < 0)
                return false;
            result = Float32(double(level - minimum) / double(maximum - minimum));
            return true;
        });
        return result;
    }

    std::string findJack() const {
        snd_hctl_t* hctl = nullptr;
        std::string device = "hw:" + std::to_string(card_);
        if (snd_hctl_open(&hctl, device.c_str(), 0) < 0) return {};
        std::string found;
        if (snd_hctl_load(hctl) == 0) {
            for (snd_hctl_elem_t* elem = snd_hctl_first_elem(hctl); elem; elem = snd_hctl_elem_next(elem)) {
                std::string name = snd_hctl_elem_get_name(elem);
                // Accepts names such as "Headphone Jack" or "Headphone Front Jack", on the card
                // interface only. For "Headphone Jack", 14 characters long, the comparison starts
                // at position 9.
                if (snd_hctl_elem_get_interface(elem) == SND_CTL_ELEM_IFACE_CARD &&
                    name.find("Headphone") != std::string::npos && name.size() > 5 &&
                    name.compare(name.size() - 5, 5, " Jack") == 0) {
                    found = name;
                    break;
                }
            }
        }
        snd_hctl_close(hctl);
        return found;
    }

    // Looks the control up by interface and name on a handle opened for this one read. A control
    // that cannot be read counts as unplugged.
    bool readJack() const {
        snd_ctl_t* raw = nullptr;
        std::string device = "hw:" + std::to_string(card_);
        if (snd_ctl_open(&raw, device.c_str(), 0) < 0) return false;
        CtlPtr ctl(raw);
        snd_ctl_elem_value_t* value;
        snd_ctl_elem_value_alloca(&value);
        snd_ctl_elem_value_set_interface(value, SND_CTL_ELEM_IFACE_CARD);
        snd_ctl_elem_value_set_name(value, jackName_.c_str());
        if (snd_ctl_elem_read(raw, value) < 0) return false;
        return snd_ctl_elem_value_get_boolean(value, 0) != 0;
    }

    const std::string pcmName_;
    const int card_;
    std::string jackName_;
};

// Turns a probe into the starting state of a device. The probe must be ok, as the first rate is
// read without a check.
ScriptedDevice describe(const std::string& name, const std::string& uid, UInt32 transport, const Probe& probed) {
    ScriptedDevice state;
    state.name = name;
    state.uid = uid;
    state.transportType = transport;
    state.channels = probed.channels;
    state.layout = ScriptedChannelLayout{kAudioChannelLayoutTag_UseChannelDescriptions, 0, probed.labels};
    state.rates = probed.rates;
    // The nominal rate until someone sets one: 44100 where offered, else the nearest above.
    state.rate = probed.rates.front();
    // Takes the first rate in list order that is at least 44100: rates of 32000, 48000 and 96000
    // give 48000. With only 8000 and 16000 the loop finds nothing and the first entry, 8000,
    // stays.
    for (Float64 rate : probed.rates)
        if (rate >= 44100) {
            state.rate = rate;
            break;
        }
    // No volume unless the AlsaDevice constructor finds one on the card's mixer.
    state.volume.reset();
    return state;
}

// Cards: one device per playback PCM (hardware lock held; ids are taken from the model).
std::vector<std::shared_ptr<Device>> scanCards(Hardware& hardware) {
    std::vector<std::shared_ptr<Device>> found;
    int card = -1;
    // ALSA sets card to -1 after the last one, which ends the loop.
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* raw = nullptr;
        std::string ctlName = "hw:" + std::to_string(card);
        if (snd_ctl_open(&raw, ctlName.c_str(), 0) < 0) continue;
        CtlPtr ctl(raw);
        snd_ctl_card_info_t* cardInfo;
        snd_ctl_card_info_alloca(&cardInfo);
        if (snd_ctl_card_info(raw, cardInfo) < 0) continue;
        std::string cardName = snd_ctl_card_info_get_name(cardInfo);
        std::string cardID = snd_ctl_card_info_get_id(cardInfo);
        std::string driver = snd_ctl_card_info_get_driver(cardInfo);
        int pcmDevice = -1;
        bool first = true;
        while (snd_ctl_pcm_next_device(raw, &pcmDevice) == 0 && pcmDevice >= 0) {
            snd_pcm_info_t* pcmInfo;
            snd_pcm_info_alloca(&pcmInfo);
            snd_pcm_info_set_device(pcmInfo, unsigned(pcmDevice));
            snd_pcm_info_set_subdevice(pcmInfo, 0);
            snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
            if (snd_ctl_pcm_info(raw, pcmInfo) < 0) continue;  // no playback on this PCM
            std::string pcmName = snd_pcm_info_get_name(pcmInfo);
            // Built from the card's ID rather than its number. The address goes into the device's
            // uid, so a card that comes back under another number but with the same ID is
            // recognised.
            std::string address = "CARD=" + cardID + ",DEV=" + std::to_string(pcmDevice);
            // The direct PCM is probed first because it shows what the hardware itself can do. The
            // converting "plughw" is the fallback when no listed rate was found that way. The sink
            // opens "plughw" in either case, so ALSA can adapt sample formats.
            Probe probed = probe("hw:" + address);
            if (!probed.ok) probed = probe("plughw:" + address);
            if (!probed.ok) continue;
            UInt32 transport = driver == "USB-Audio"                       ? kAudioDeviceTransportTypeUSB
                               : pcmName.find("HDMI") != std::string::npos ? kAudioDeviceTransportTypeHDMI
                                                                           : kAudioDeviceTransportTypeBuiltIn;
            ScriptedDevice state = describe(cardName + ": " + pcmName, "alsa:hw:" + address, transport, probed);
            // The card's mixer and jack belong to its first playback PCM.
            found.push_back(std::make_shared<AlsaDevice>(hardware.newID(), hardware.newID(), std::move(state),
                                                         "plughw:" + address, first ? card : -1));
            // Cleared only once a device has been listed, so a PCM skipped above does not use up
            // the card's mixer and jack.
            first = false;
        }
    }
    return found;
}

// Tests for the uid prefix that scanCards gives. Configured PCMs have names without a colon, so
// their uids cannot start this way and a rescan leaves them alone.
bool isCardDevice(const Device& device) {
    return device.kind == DeviceKind::alsa && device.state.uid.rfind("alsa:hw:", 0) == 0;
}

// Follows the cards: a card that comes or goes changes the device list, a jack that is plugged
// or unplugged changes its device. Runs on a thread of its own for the life of the process.
void monitor() {
    Hardware& hardware = Hardware::shared();
    // Non-blocking, so that the loop which empties the watch below ends when there is nothing more
    // to read.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, "/dev/snd", IN_CREATE | IN_DELETE) < 0) {
        if (watch >= 0) close(watch);
        return;
    }
    struct Jack {
        AudioObjectID device;
        CtlPtr ctl;
    };
    // Each pass opens the jack controls anew, waits until something in /dev/snd is created or
    // deleted, and then brings the device list up to date. The handles are renewed because the
    // devices may have changed in between.
    for (;;) {
        std::vector<Jack> jacks;
        {
            std::lock_guard lock(hardware.mutex);
            for (auto& device : hardware.devices) {
                auto* alsa = dynamic_cast<AlsaDevice*>(device.get());
                if (!alsa || !alsa->hasJack()) continue;
                snd_ctl_t* raw = nullptr;
                if (snd_ctl_open(&raw, ("hw:" + std::to_string(alsa->card())).c_str(), SND_CTL_NONBLOCK) < 0) continue;
                snd_ctl_subscribe_events(raw, 1);
                jacks.push_back({device->id, CtlPtr(raw)});
            }
        }
        std::vector<pollfd> fds{{watch, POLLIN, 0}};
        // Runs parallel to fds and gives the index in jacks that each descriptor belongs to. Entry
        // 0 is the directory watch, whose placeholder is not used because the jack loop starts at
        // 1.
        std::vector<size_t> owner{SIZE_MAX};
        for (size_t i = 0; i < jacks.size(); ++i) {
            int count = snd_ctl_poll_descriptors_count(jacks[i].ctl.get());
            std::vector<pollfd> more(size_t(std::max(count, 0)));
            snd_ctl_poll_descriptors(jacks[i].ctl.get(), more.data(), unsigned(more.size()));
            for (auto& fd : more) {
                fds.push_back(fd);
                owner.push_back(i);
            }
        }
        bool rescan = false;
        while (!rescan) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                char buffer[4096];
                while (read(watch, buffer, sizeof buffer) > 0) {
                }
                rescan = true;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                Jack& jack = jacks[owner[i]];
                snd_ctl_event_t* event;
                snd_ctl_event_alloca(&event);
                // The events are only a wake-up: their content is ignored and the jack is read
                // again below. They must still be read out, or poll would return at once for the
                // same events.
                while (snd_ctl_read(jack.ctl.get(), event) > 0) {
                }
                PropertyChanges changes;
                {
                    std::lock_guard lock(hardware.mutex);
                    auto device = hardware.find(jack.device);
                    // The device may have been removed from the model since its handle was opened.
                    if (!device) continue;
                    ScriptedDevice after = device->state;
                    after.jack = device->jack();
                    // The old and the new state are compared before the new one is stored. The
                    // changes are collected under the lock and fired after it is released.
                    describeChanges(*device, device->state, after, changes);
                    device->state = std::move(after);
                }
                fire(hardware, changes);
            }
        }
        // A card's device nodes appear one by one: let them settle, then compare the lists.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bool listChanged = false, defaultChanged = false;
        std::vector<AudioObjectID> gone;
        {
            std::lock_guard lock(hardware.mutex);
            std::vector<std::shared_ptr<Device>> now = scanCards(hardware);
            std::vector<AudioObjectID> present;
            // The ids are gathered first, so that the device list is not being walked while
            // entries are removed from it.
            for (auto& device : hardware.devices)
                if (isCardDevice(*device)) present.push_back(device->id);
            for (AudioObjectID id : present) {
                auto device = hardware.find(id);
                // Compared by uid because a scan gives its devices new ids. A device found again
                // keeps its existing object and id, and the newly made duplicate is dropped.
                bool kept =
                    std::any_of(now.begin(), now.end(), [&](auto& d) { return d->state.uid == device->state.uid; });
                if (!kept) {
                    bool wasDefault = false;
                    hardware.remove(id, &wasDefault);
                    defaultChanged |= wasDefault;
                    gone.push_back(id);
                    listChanged = true;
                }
            }
            for (auto& device : now)
                if (!hardware.findUID(device->state.uid)) {
                    hardware.add(device);
                    listChanged = true;
                }
        }
        // The outputs and the listeners are told after the lock is released, when the list already
        // shows the change.
        for (AudioObjectID id : gone) hardware.failOutputs(id);
        if (listChanged) hardware.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        if (defaultChanged) hardware.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }
}

}  // namespace

// Adds the card devices first, then the configured PCMs, and finally starts the thread that
// follows the cards.
void addAlsaDevices(Hardware& hardware) {
    for (auto& device : scanCards(hardware)) hardware.add(device);

    // Configured PCMs with a description, other than the per-card ones and ALSA's own null.
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return;
    for (void** hint = hints; *hint; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* description = snd_device_name_get_hint(*hint, "DESC");
        char* direction = snd_device_name_get_hint(*hint, "IOID");
        // ALSA gives no direction for a PCM that works both ways, so a null here counts as
        // playback too.
        bool playback = !direction || std::strcmp(direction, "Output") == 0;
        // A colon marks a name with arguments, such as "hw:CARD=...", which is how the per-card
        // entries appear.
        if (name && description && playback && !std::strchr(name, ':') && std::strcmp(name, "null") != 0) {
            std::string label = description;
            // Descriptions can have several lines; the first becomes the device's name. Without a
            // line break, find returns npos and the whole text is kept.
            label = label.substr(0, label.find('\n'));
            Probe probed = probe(name);
            // A uid that is already in the model is left out, so a name that is listed twice is
            // added once.
            if (probed.ok && !hardware.findUID(std::string("alsa:") + name)) {
                ScriptedDevice state =
                    describe(label, std::string("alsa:") + name, kAudioDeviceTransportTypeVirtual, probed);
                hardware.add(
                    std::make_shared<AlsaDevice>(hardware.newID(), hardware.newID(), std::move(state), name, -1));
            }
        }
        // The three strings belong to the caller and are freed on each pass, whether or not the
        // PCM was added. Freeing a null one does nothing.
        std::free(name);
        std::free(description);
        std::free(direction);
    }
    snd_device_name_free_hint(hints);

    // Without /dev/snd there is nothing to watch. The thread is detached because monitor normally
    // never returns.
    if (access("/dev/snd", F_OK) == 0) std::thread(monitor).detach();
}

}  // namespace kw::coreaudio
