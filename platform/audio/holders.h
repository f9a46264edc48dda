// The audio library's handles, locks and callbacks as C++ objects, for the code that sits on the
// library (the engine and its effect units): each handle owned by one holder and freed exactly
// once, when the holder is reset or destroyed; a channel's lock held for a scope; and the hop of
// a library thread's work to the main queue for an object that may be gone by then.
//
// Callbacks: the library calls a sync or DSP procedure with a user pointer, on its own threads,
// possibly while the object that registered it is being released. The holders below give the
// library a user pointer of their own (a CallbackToken) that resolves to a weak_ptr of the
// object, and keep it alive until the registration is gone: removing a sync or DSP waits for a
// call of it that runs on another thread (and may be done from inside that call), and freeing a
// channel waits likewise for the procedures on it. A procedure therefore always finds its token,
// and finds the object only while it lives:
//
//     void endProc(HSYNC, DWORD, DWORD, void* user) {
//         if (auto source = kw::bass::callbackTarget<KWBassSource>(user)) ...
//     }
#pragma once

#include "platform/audio/audiolib.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/object.h"

#include <memory>
#include <utility>

namespace kw::bass {

// What a callback's user pointer points at: a weak reference to the object that registered it.
class CallbackToken final {
public:
    explicit CallbackToken(std::weak_ptr<kw::Object> target) : target_(std::move(target)) {}
    std::shared_ptr<kw::Object> lock() const { return target_.lock(); }
    void* userPointer() { return this; }

private:
    const std::weak_ptr<kw::Object> target_;
};

// The object behind a callback's user pointer as a T, or null when it is gone, is no T, or no
// token was given.
template <class T>
std::shared_ptr<T> callbackTarget(void* user) {
    if (!user) return nullptr;
    return std::dynamic_pointer_cast<T>(static_cast<CallbackToken*>(user)->lock());
}

// Runs `work(object)` on the main queue when `object` (a T) still lives by then, else nothing.
// Until then the object is held weakly: a hop from a library thread neither keeps it alive nor
// lets go of it there, and `work` runs with the only reference taken on the main queue.
template <class T, class Work>
void onMainQueue(std::weak_ptr<kw::Object> object, Work work) {
    dispatch_async(dispatch_get_main_queue(), [object = std::move(object), work = std::move(work)]() mutable {
        if (auto alive = std::dynamic_pointer_cast<T>(object.lock())) work(alive);
    });
}

// A channel's lock for the life of a scope: the mixing thread takes the same lock while it mixes
// the channel (and runs its syncs, DSPs and effects), so nothing of the channel is mixed
// meanwhile. Channel 0, or one the library no longer knows, locks nothing.
class ChannelLock final {
public:
    explicit ChannelLock(DWORD channel) : channel_(channel), locked_(channel && BASS_ChannelLock(channel, TRUE)) {}
    ~ChannelLock() {
        if (locked_) BASS_ChannelLock(channel_, FALSE);
    }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

private:
    const DWORD channel_;
    const bool locked_;
};

// Frees a stream or module music that no holder owns (one a host handed over).
void freeChannel(DWORD handle);

// Base of the holders: a handle owned once, move-only.
class Owned {
public:
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    DWORD get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }

protected:
    Owned() = default;
    Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
    DWORD handle_ = 0;
};

// A stream or module music: freed with BASS_StreamFree, or BASS_MusicFree when that refuses it.
class Channel final : public Owned {
public:
    Channel() = default;
    explicit Channel(DWORD handle) { handle_ = handle; }
    Channel(Channel&& other) noexcept = default;
    Channel& operator=(Channel&& other) noexcept;
    ~Channel() { reset(); }

    // Frees the channel held (with every sync, DSP and effect still on it) and takes `handle`.
    void reset(DWORD handle = 0);
    // Gives the handle up without freeing it.
    DWORD release() { return std::exchange(handle_, 0); }
};

// A sync on a channel, or on the mixer side of a source (positions in the source's bytes, set
// with BASS_Mixer_ChannelSetSync); removed with the call of its side.
class Sync final : public Owned {
public:
    enum class Side { Channel, Mixer };

    Sync() = default;
    Sync(Sync&& other) noexcept;
    Sync& operator=(Sync&& other) noexcept;
    ~Sync() { reset(); }

    // Removes the sync held, then sets one whose procedure resolves `target` through
    // callbackTarget. False (and nothing held) when the library refuses it; its error code stays.
    bool set(DWORD channel, DWORD type, QWORD param, SYNCPROC* proc, std::weak_ptr<kw::Object> target,
             Side side = Side::Channel) {
        return setWithToken(channel, type, param, proc, std::make_unique<CallbackToken>(std::move(target)), side);
    }
    // Removes the sync from its channel (a one-time sync that fired is gone already: harmless).
    void reset();
    DWORD channel() const { return channel_; }
    Side side() const { return side_; }

private:
    bool setWithToken(DWORD channel, DWORD type, QWORD param, SYNCPROC* proc, std::unique_ptr<CallbackToken> token,
                      Side side);
    DWORD channel_ = 0;
    Side side_ = Side::Channel;
    std::unique_ptr<CallbackToken> token_;
};

// A DSP procedure on a channel's effect chain.
class Dsp final : public Owned {
public:
    Dsp() = default;
    Dsp(Dsp&& other) noexcept;
    Dsp& operator=(Dsp&& other) noexcept;
    ~Dsp() { reset(); }

    // Removes the procedure held, then adds one whose calls resolve `target` through
    // callbackTarget. False (and nothing held) when the library refuses it.
    bool set(DWORD channel, DSPPROC* proc, std::weak_ptr<kw::Object> target, int priority) {
        return setWithToken(channel, proc, std::make_unique<CallbackToken>(std::move(target)), priority);
    }
    // Removes the procedure from the channel it was put on; a call of it running on the mixing
    // thread finishes first. Done from inside that call, it frees the call's token: the
    // procedure must not use its user pointer afterwards.
    void reset();
    DWORD channel() const { return channel_; }

private:
    bool setWithToken(DWORD channel, DSPPROC* proc, std::unique_ptr<CallbackToken> token, int priority);
    DWORD channel_ = 0;
    std::unique_ptr<CallbackToken> token_;
};

// An effect on a channel's effect chain, removed from the channel it was put on.
class Effect final : public Owned {
public:
    Effect() = default;
    Effect(Effect&& other) noexcept;
    Effect& operator=(Effect&& other) noexcept;
    ~Effect() { reset(); }

    // Removes the effect held, then adds one of `type`. False when the library refuses it.
    bool set(DWORD channel, DWORD type, int priority);
    // Removes the effect from its channel: false, and the effect still held, when the library
    // refuses (its error code stays).
    bool remove();
    // Removes the effect, or forgets it where the library refuses (its channel went first).
    void reset();
    DWORD channel() const { return channel_; }

private:
    DWORD channel_ = 0;
};

}  // namespace kw::bass
