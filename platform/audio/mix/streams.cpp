// File streams and module music, and the channel calls that every kind answers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/core/config.h"
#include "platform/audio/core/errors.h"
#include "platform/audio/decode/decoder.h"
#include "platform/audio/decode/prefetch.h"
#include "platform/audio/mix/channel.h"
#include "platform/audio/output/device.h"

namespace kw::audio {

namespace {

// A channel whose frames come from a decoder (files and module music), decoded ahead.
class DecoderChannel final : public Channel {
public:
    DecoderChannel(std::unique_ptr<Decoder> decoder, bool music, size_t aheadFrames)
        : source_(std::move(decoder), aheadFrames), music_(music) {}

    bool isMusic() const { return music_; }
    int64_t lengthFrames() const override { return source_.length(); }
    size_t readSource(float* out, size_t frames) override { return source_.read(out, frames); }
    bool seekSource(int64_t frame) override { return source_.seek(frame); }
    int64_t filePosition(DWORD mode) const override { return source_.filePosition(mode); }

    // Both answers are pointers into the decoder's info, not copies. The codec tag is handed out
    // as the raw bytes of its structure, so a caller must not read it as text.
    const char* tags(DWORD type) const override {
        const DecoderInfo& info = source_.info();
        if (type == BASS_TAG_CA_CODEC && info.hasCodecTag) return reinterpret_cast<const char*>(&info.codecTag);
        if (type == BASS_TAG_MUSIC_NAME && music_) return info.musicName.c_str();
        return nullptr;
    }

private:
    Prefetcher source_;
    bool music_;
};

// Thread-local scratch for callers that read 16-bit data or levels: decoding channels are read
// by the caller's own thread, never by the mixing thread.
std::vector<float>& scratch(size_t samples) {
    thread_local std::vector<float> buffer;
    // The buffer only grows and keeps old samples, so callers may read only what they have just
    // rendered into it. A later, larger request on the same thread can move it, which ends the use
    // of earlier pointers.
    if (buffer.size() < samples) buffer.resize(samples);
    return buffer;
}

// Shared path of both create calls: `open` gets the device and an error slot and returns the
// decoder, or null. The channel is fully described and flagged before it gets a handle, since from
// then on other threads can find it, and it is attached to the device only once it has that
// handle.
template <typename Open>
DWORD createChannel(Open open, bool music, DWORD flags, const char* path) {
    int device = currentInitialisedDevice();
    if (device < 0) return 0;
    int error = 0;
    std::unique_ptr<Decoder> decoder = open(device, &error);
    // An opener that fails without filling in an error is reported as an unknown file format.
    if (!decoder) return fail(error ? error : BASS_ERROR_FILEFORM);
    // Copied rather than referenced, because the decoder is moved into the channel by the next
    // statement while the info is still needed for describe. At 44100 Hz the read-ahead asked for
    // is 22050 frames, subject to the sample bound.
    const DecoderInfo info = decoder->info();
    // Half a second decoded ahead.
    auto channel = std::make_shared<DecoderChannel>(
        std::move(decoder), music, size_t(boundedFrames(info.rate / 2, info.channels, kMaxAheadSamples)));
    channel->describe(info, path, device);
    // Only these flags are kept; other bits from the caller are dropped and so do not show up in
    // BASS_ChannelGetInfo.
    channel->flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | BASS_ASYNCFILE |
                              BASS_MUSIC_POSRESET | BASS_MUSIC_STOPBACK | BASS_SAMPLE_LOOP | BASS_STREAM_AUTOFREE);
    DWORD handle = HandleTable::shared().add(channel);
    // Without a handle the local shared pointer is the channel's owner here, so returning destroys
    // it along with its decoder.
    if (!handle) return fail(BASS_ERROR_MEM);
    attachToDevice(channel);
    return succeed(handle);
}

// A channel that is not a DecoderChannel, such as a mixer, counts as a stream: BASS_StreamFree
// takes it and BASS_MusicFree refuses it.
bool kindMatches(const std::shared_ptr<Channel>& c, bool music) {
    auto* d = dynamic_cast<DecoderChannel*>(c.get());
    return d ? d->isMusic() == music : !music;
}

}  // namespace

}  // namespace kw::audio

using namespace kw::audio;

extern "C" HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) {
    return guarded(HSTREAM(0), [&]() -> HSTREAM {
        if (!file) return fail(BASS_ERROR_FILEOPEN);
        // Only whole files named by path are opened; memory images and partial ranges are refused
        // before `file` is read as a string.
        if (mem || offset || length) return fail(BASS_ERROR_NOTAVAIL);
        const char* path = static_cast<const char*>(file);
        return createChannel([&](int, int* error) { return openFileDecoder(path, error); }, false, flags, path);
    });
}

extern "C" HMUSIC BASS_MusicLoad(BOOL mem, const void* file, QWORD offset, DWORD length, DWORD flags, DWORD freq) {
    return guarded(HMUSIC(0), [&]() -> HMUSIC {
        if (!file) return fail(BASS_ERROR_FILEOPEN);
        if (mem || offset || length) return fail(BASS_ERROR_NOTAVAIL);
        const char* path = static_cast<const char*>(file);
        // Module music is rendered at a rate chosen here: `freq` when given, otherwise the rate of
        // the device the channel is created on.
        return createChannel(
            [&](int device, int* error) { return openMusicDecoder(path, freq ? freq : deviceRate(device), error); },
            true, flags, path);
    });
}

extern "C" BOOL BASS_StreamFree(HSTREAM handle) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        // A handle of the other kind gets the same error as an invalid handle, and the channel is
        // left untouched.
        if (!kindMatches(channel, false)) return fail(BASS_ERROR_HANDLE);
        return freeChannel(channel) ? succeed(TRUE) : fail(BASS_ERROR_HANDLE);
    });
}

extern "C" BOOL BASS_MusicFree(HMUSIC handle) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        if (!kindMatches(channel, true)) return fail(BASS_ERROR_HANDLE);
        return freeChannel(channel) ? succeed(TRUE) : fail(BASS_ERROR_HANDLE);
    });
}

extern "C" QWORD BASS_StreamGetFilePosition(HSTREAM handle, DWORD mode) {
    return guarded(QWORD(-1), [&]() -> QWORD {
        auto channel = findChannel(handle);
        if (!channel) return QWORD(-1);
        // Without the channel's lock: every kind answers from state of its own, and a file
        // procedure may ask while another thread seeks the channel (and waits, holding the
        // lock, for the bytes that procedure is fetching).
        int64_t pos = channel->filePosition(mode);
        return pos < 0 ? fail(BASS_ERROR_NOTAVAIL, QWORD(-1)) : succeed(QWORD(pos));
    });
}

// The filename in the filled structure points into the channel's own string, so it must not be
// used after the channel is gone.
extern "C" BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        if (!info) return fail(BASS_ERROR_ILLPARAM);
        *info = BASS_CHANNELINFO{channel->freq,
                                 channel->chans,
                                 channel->flags,
                                 channel->ctype,
                                 channel->origres,
                                 channel->plugin,
                                 0,
                                 channel->filename.c_str()};
        return succeed(TRUE);
    });
}

extern "C" QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
    return guarded(QWORD(-1), [&]() -> QWORD {
        auto channel = findChannel(handle);
        if (!channel) return QWORD(-1);
        if (mode != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
        int64_t frames = channel->lengthFrames();
        // A negative length means the kind has no known end; a mixer, for one, answers -1.
        if (frames < 0) return fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
        return succeed(QWORD(frames) * channel->bytesPerFrame());
    });
}

extern "C" QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) {
    return guarded(QWORD(-1), [&]() -> QWORD {
        auto channel = findChannel(handle);
        if (!channel) return QWORD(-1);
        // The decode bit is only a modifier, so it is masked off before the comparison; units
        // other than bytes are refused.
        if ((mode & ~BASS_POS_DECODE) != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
        std::lock_guard lock(channel->mutex());
        // A playing channel answers what is heard now; the decode position on request.
        int64_t frame =
            channel->isDecode() || (mode & BASS_POS_DECODE) ? channel->position() : heardPositionOf(*channel);
        return succeed(QWORD(frame) * channel->bytesPerFrame());
    });
}

extern "C" BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        // This mode does not move the channel: it sets the frame where playback is to end. With
        // 1000 frames of 4 bytes, position 3996 sets the end at frame 999, while 4000 or more
        // passes -1, which removes the limit.
        if (mode == BASS_POS_END) {
            const QWORD frame = pos / channel->bytesPerFrame();
            const int64_t length = channel->lengthFrames();
            // The test against INT64_MAX comes first so that the cast beside it cannot turn a huge
            // position into a negative frame.
            const bool none = frame >= QWORD(INT64_MAX) || (length >= 0 && int64_t(frame) >= length);
            std::lock_guard lock(channel->mutex());
            // Another thread may free the channel between the handle lookup and the moment the
            // lock is gained, so the state is tested again under the lock.
            if (channel->freed()) return fail(BASS_ERROR_HANDLE);
            channel->setEndAt(none ? -1 : int64_t(frame));
            return succeed(TRUE);
        }
        if ((mode & ~BASS_POS_DECODE) != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL);
        // Positions up to the length in bytes are taken (rounded down to a whole frame); one
        // byte beyond it is refused, so a caller stepping through the bytes meets the end exactly.
        int64_t frame = int64_t(pos / channel->bytesPerFrame());
        int64_t length = channel->lengthFrames();
        // The comparison is made in bytes, not in rounded frames: with 1000 frames of 4 bytes,
        // 4000 is accepted, but 4001 is refused even though it too rounds down to frame 1000.
        if (length >= 0 && pos > QWORD(length) * channel->bytesPerFrame()) return fail(BASS_ERROR_POSITION);
        std::lock_guard lock(channel->mutex());
        if (channel->freed()) return fail(BASS_ERROR_HANDLE);
        return channel->setPosition(frame) ? succeed(TRUE) : fail(BASS_ERROR_POSITION);
    });
}

extern "C" double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) {
    return guarded(-1.0, [&]() -> double {
        auto channel = findChannel(handle);
        if (!channel) return -1;
        // The integer division drops a partial frame before the conversion: with 4-byte frames,
        // byte 7 gives the time of frame 1.
        return succeed(double(pos / channel->bytesPerFrame()) / channel->freq);
    });
}

extern "C" QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
    return guarded(QWORD(-1), [&]() -> QWORD {
        auto channel = findChannel(handle);
        if (!channel) return QWORD(-1);
        if (!std::isfinite(pos) || pos < 0) return fail(BASS_ERROR_ILLPARAM, QWORD(-1));
        // A position no byte count can hold is refused, not wrapped.
        double bytes = std::floor(pos * channel->freq) * channel->bytesPerFrame();
        // Tested while still a double, since converting a value outside the integer's range is
        // undefined. Half a second at 44100 Hz with 4-byte frames passes as 22050 frames, 88200
        // bytes.
        if (!(bytes < 0x1p63)) return fail(BASS_ERROR_ILLPARAM, QWORD(-1));
        return succeed(QWORD(std::floor(pos * channel->freq)) * channel->bytesPerFrame());
    });
}

extern "C" DWORD BASS_ChannelIsActive(DWORD handle) {
    return guarded(DWORD(0), [&]() -> DWORD {
        auto channel = findChannel(handle);
        // An unknown handle reads as stopped, so a caller polling a channel that has been freed
        // sees it come to rest.
        if (!channel) return BASS_ACTIVE_STOPPED;
        std::lock_guard lock(channel->mutex());
        if (!channel->isDecode()) return succeed(activeState(*channel));
        // Stalling is tested ahead of the ended state, so a decoding channel that is short of data
        // is not reported as stopped.
        if (channel->sourceStalled()) return succeed(DWORD(BASS_ACTIVE_STALLED));
        return succeed(DWORD(channel->ended() ? BASS_ACTIVE_STOPPED : BASS_ACTIVE_PLAYING));
    });
}

extern "C" const char* BASS_ChannelGetTags(DWORD handle, DWORD tags) {
    return guarded(static_cast<const char*>(nullptr), [&]() -> const char* {
        auto channel = findChannel(handle);
        if (!channel) return nullptr;
        const char* t = channel->tags(tags);
        return t ? succeed(t) : fail<const char*>(BASS_ERROR_NOTAVAIL, nullptr);
    });
}

extern "C" DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) {
    return guarded(DWORD(-1), [&]() -> DWORD {
        auto channel = findChannel(handle);
        if (!channel) return DWORD(-1);
        if (!channel->isDecode()) return fail(BASS_ERROR_NOTAVAIL, DWORD(-1));
        if (length == BASS_DATA_AVAILABLE) return succeed(DWORD(0));
        if (length & 0x80000000) return fail(BASS_ERROR_NOTAVAIL, DWORD(-1));  // spectra are not offered
        // Float output is chosen by either the request or the channel's own flag; a float channel
        // therefore cannot be read as 16-bit data through this call.
        bool asFloat = (length & BASS_DATA_FLOAT) || (channel->flags & BASS_SAMPLE_FLOAT);
        // The low 28 bits are the byte count; the bits above carry flags and must not inflate it.
        DWORD bytes = length & 0x0FFFFFFF;
        if (!buffer) return fail(BASS_ERROR_ILLPARAM, DWORD(-1));
        size_t sampleSize = asFloat ? 4 : 2;
        // Rounded down to whole frames: 4098 bytes of 16-bit stereo ask for 1024 frames, and the
        // last 2 bytes of the buffer are left unwritten.
        size_t frames = bytes / (sampleSize * channel->chans);
        if (frames == 0) return fail(BASS_ERROR_ILLPARAM, DWORD(-1));  // less than one frame asked for
        std::lock_guard lock(channel->mutex());
        if (channel->freed()) return fail(BASS_ERROR_HANDLE, DWORD(-1));
        size_t got = 0;
        if (asFloat) {
            got = channel->render(static_cast<float*>(buffer), frames);
        } else {
            // Through a scratch block of bounded size, however much is asked for.
            constexpr size_t kBlock = 8192;
            std::vector<float>& tmp = scratch(std::min(frames, kBlock) * channel->chans);
            auto* out = static_cast<int16_t*>(buffer);
            while (got < frames) {
                size_t want = std::min(frames - got, kBlock);
                size_t n = channel->render(tmp.data(), want);
                // Scaling by 32768 puts -1.0 exactly on the lowest 16-bit value, while 1.0 would
                // come to 32768, one too many, and is clamped to 32767. Clamping before the cast
                // also keeps louder samples from wrapping to the opposite sign.
                for (size_t i = 0; i < n * channel->chans; i++)
                    out[got * channel->chans + i] =
                        int16_t(std::lrint(std::clamp(tmp[i] * 32768.0f, -32768.0f, 32767.0f)));
                got += n;
                // A short block means the channel has no more to give for now, so the loop stops
                // and the frames already converted are returned.
                if (n < want) break;
            }
        }
        // Only an empty read is an error, and only when the source is not stalled: a stall
        // succeeds with 0 bytes, which tells the caller to try again rather than to finish.
        if (got == 0 && frames > 0 && !channel->sourceStalled()) return fail(BASS_ERROR_ENDED, DWORD(-1));
        return succeed(DWORD(got * sampleSize * channel->chans));
    });
}

// A failed read answers 0 (silence), never a value that reads as a full-scale level.
extern "C" DWORD BASS_ChannelGetLevel(DWORD handle) {
    return guarded(DWORD(0), [&]() -> DWORD {
        auto channel = findChannel(handle);
        if (!channel) return DWORD(0);
        if (!channel->isDecode()) return fail(BASS_ERROR_NOTAVAIL, DWORD(0));
        std::lock_guard lock(channel->mutex());
        // At 44100 Hz this is 882 frames. The minimum of 1 covers rates below 50, where the
        // division gives 0. The frames are rendered from the channel just as in
        // BASS_ChannelGetData, so measuring a level uses them up.
        size_t frames = std::max<size_t>(1, channel->freq / 50);  // 20 ms
        std::vector<float>& tmp = scratch(frames * channel->chans);
        size_t got = channel->render(tmp.data(), frames);
        if (got == 0) return fail(BASS_ERROR_ENDED, DWORD(0));
        float peak[2] = {0, 0};
        for (size_t i = 0; i < got; i++)
            for (DWORD c = 0; c < channel->chans; c++) {
                // Even channels count towards the left peak and odd ones towards the right; with
                // six channels, 0, 2 and 4 are left and 1, 3 and 5 right.
                float& p = peak[channel->chans == 1 ? 0 : (c & 1)];
                p = std::max(p, std::fabs(tmp[i * channel->chans + c]));
            }
        if (channel->chans == 1) peak[1] = peak[0];
        // Full scale is 32768, which still fits in 16 bits; the cap keeps a louder left peak from
        // spilling into the right half of the result. Peaks of 0.5 on both sides give 16384 in
        // each half, 0x40004000.
        auto level = [](float p) { return DWORD(std::lrint(std::min(p, 1.0f) * 32768.0f)); };
        return succeed(level(peak[0]) | level(peak[1]) << 16);
    });
}

extern "C" BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        std::lock_guard lock(channel->mutex());
        // Runs under the lock and ahead of the attribute access, as in the get and slide calls
        // below, so that the access works on slides already brought up to date.
        channel->catchUpPlayedSlides();
        // The attribute number alone decides the error: above BASS_ATTRIB_SRC a refusal is
        // reported as an unknown type, otherwise as a bad parameter.
        return channel->setAttribute(attrib, value)
                   ? succeed(TRUE)
                   : fail(attrib > BASS_ATTRIB_SRC ? BASS_ERROR_ILLTYPE : BASS_ERROR_ILLPARAM);
    });
}

extern "C" BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        if (!value) return fail(BASS_ERROR_ILLPARAM);
        std::lock_guard lock(channel->mutex());
        channel->catchUpPlayedSlides();
        return channel->getAttribute(attrib, value) ? succeed(TRUE) : fail(BASS_ERROR_ILLTYPE);
    });
}

extern "C" BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        std::lock_guard lock(channel->mutex());
        channel->catchUpPlayedSlides();
        return channel->slideAttribute(attrib, value, time) ? succeed(TRUE) : fail(BASS_ERROR_ILLTYPE);
    });
}

extern "C" BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        std::lock_guard lock(channel->mutex());
        return succeed(BOOL(channel->isSliding(attrib)));
    });
}

extern "C" HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user) {
    return guarded(HSYNC(0), [&]() -> HSYNC {
        auto channel = findChannel(handle);
        return channel ? channel->setSync(type, param, proc, user) : 0;
    });
}

extern "C" BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        // Declared outside the locked block so that the sync outlives it and the wait happens with
        // the lock released. Waiting under the lock could deadlock with a callback that itself
        // needs this channel's lock.
        std::shared_ptr<Sync> removed;
        {
            std::lock_guard lock(channel->mutex());
            removed = channel->cancelSync(sync);
        }
        if (!removed) return fail(BASS_ERROR_HANDLE);
        // A call of it running on the sync thread finishes first, even where it used the sync up.
        return waitSyncIdle(removed) ? succeed(TRUE) : fail(BASS_ERROR_HANDLE);
    });
}

namespace {
// Locks the calling thread holds through BASS_ChannelLock, so that an unlock reaches the
// channel even after its handle was freed (by the locking thread itself).
thread_local std::vector<std::pair<std::shared_ptr<Channel>, int>> t_locks;
}  // namespace

extern "C" BOOL BASS_ChannelLock(DWORD handle, BOOL lock) {
    return guarded(FALSE, [&]() -> BOOL {
        if (lock) {
            auto channel = findChannel(handle);
            if (!channel) return FALSE;
            // The mutex is locked again on each nested call, not just the first, so every lock
            // needs its own unlock. It is taken before t_locks records it, so an entry there
            // stands for a lock already held.
            channel->mutex().lock();
            for (auto& [c, depth] : t_locks)
                if (c == channel) {
                    // Locking twice and unlocking twice takes the depth through 1, 2, 1 and 0, and
                    // the entry goes at 0.
                    ++depth;
                    return succeed(TRUE);
                }
            t_locks.emplace_back(channel, 1);
            return succeed(TRUE);
        }
        for (auto it = t_locks.begin(); it != t_locks.end(); ++it) {
            if (it->first->handle() != handle) continue;
            // The unlock must come before the erase: the entry may hold the last reference to a
            // freed channel, and erasing it would then destroy the mutex while it is still locked.
            it->first->mutex().unlock();
            if (--it->second == 0) t_locks.erase(it);
            return succeed(TRUE);
        }
        // This thread holds no such lock. A live handle is told apart from an unknown one only to
        // choose the error.
        return fail(HandleTable::shared().find(handle) ? BASS_ERROR_ALREADY : BASS_ERROR_HANDLE);
    });
}

namespace {
// Play, pause or stop: a decoding channel is read by its owner, never played, so it refuses them.
template <typename Call>
BOOL onPlayableChannel(DWORD handle, Call&& call) {
    return guarded(FALSE, [&]() -> BOOL {
        auto channel = findChannel(handle);
        if (!channel) return FALSE;
        if (channel->isDecode()) return fail(BASS_ERROR_DECODE);
        // When the call itself fails, no error is set here, so reporting the reason is left to
        // startPlaying and stopPlaying.
        return call(channel) ? succeed(TRUE) : FALSE;
    });
}
}  // namespace

extern "C" BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    return onPlayableChannel(handle, [&](const auto& channel) { return startPlaying(channel, restart); });
}

extern "C" BOOL BASS_ChannelPause(DWORD handle) {
    // Pause and stop share one routine; its last argument is true for a pause and false for a
    // stop.
    return onPlayableChannel(handle, [](const auto& channel) { return stopPlaying(channel, true); });
}

extern "C" BOOL BASS_ChannelStop(DWORD handle) {
    return onPlayableChannel(handle, [](const auto& channel) { return stopPlaying(channel, false); });
}
