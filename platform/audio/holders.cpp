/*
 * Moves, replaces and releases the handles of channels, syncs, DSP procedures and effects, so that
 * each has one owner at a time. A sync, DSP or effect is removed through the channel stored beside
 * its handle, so the two are set and cleared together. Setting one drops the old registration
 * first and records the new one only once the library has accepted it.
 */
#include "platform/audio/holders.h"

namespace kw::bass {

Channel& Channel::operator=(Channel&& other) noexcept {
    // release() empties the other holder before the old channel is freed, so the two never own the
    // same handle.
    if (this != &other) reset(other.release());
    return *this;
}

void freeChannel(DWORD handle) {
    // BASS_StreamFree fails for a module music handle, which then goes to BASS_MusicFree.
    if (handle != 0 && !BASS_StreamFree(handle)) BASS_MusicFree(handle);
}

void Channel::reset(DWORD handle) {
    const DWORD old = std::exchange(handle_, handle);
    // Resetting to the handle already held must not free it: the holder would keep a dead handle.
    if (old != handle) freeChannel(old);
}

// ---- syncs -----------------------------------------------------------------------------------

Sync::Sync(Sync&& other) noexcept
    : Owned(std::move(other)),
      channel_(std::exchange(other.channel_, 0)),
      side_(other.side_),
      token_(std::move(other.token_)) {}

Sync& Sync::operator=(Sync&& other) noexcept {
    if (this != &other) {
        // The old sync goes first, while its own channel, side and token are still in place.
        reset();
        handle_ = std::exchange(other.handle_, 0);
        channel_ = std::exchange(other.channel_, 0);
        side_ = other.side_;
        token_ = std::move(other.token_);
    }
    return *this;
}

bool Sync::setWithToken(DWORD channel, DWORD type, QWORD param, SYNCPROC* proc, std::unique_ptr<CallbackToken> token,
                        Side side) {
    reset();
    // A sync may fire before the token is stored below. Moving the unique_ptr leaves the token at
    // the same address, so this pointer stays good.
    void* user = token->userPointer();
    const HSYNC sync = side == Side::Mixer ? BASS_Mixer_ChannelSetSync(channel, type, param, proc, user)
                                           : BASS_ChannelSetSync(channel, type, param, proc, user);
    // On refusal the token dies with the parameter, and the holder stays empty from the reset
    // above.
    if (!sync) return false;
    handle_ = sync;
    channel_ = channel;
    side_ = side;
    token_ = std::move(token);
    return true;
}

void Sync::reset() {
    if (handle_ != 0) {
        // Waits for a call of the procedure running on another thread, so the token can go.
        if (side_ == Side::Mixer)
            BASS_Mixer_ChannelRemoveSync(channel_, handle_);
        else
            BASS_ChannelRemoveSync(channel_, handle_);
    }
    handle_ = 0;
    channel_ = 0;
    // Freed last, since a running procedure may still resolve its target through it.
    token_.reset();
}

// ---- DSP procedures --------------------------------------------------------------------------

Dsp::Dsp(Dsp&& other) noexcept
    : Owned(std::move(other)), channel_(std::exchange(other.channel_, 0)), token_(std::move(other.token_)) {}

Dsp& Dsp::operator=(Dsp&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, 0);
        channel_ = std::exchange(other.channel_, 0);
        token_ = std::move(other.token_);
    }
    return *this;
}

bool Dsp::setWithToken(DWORD channel, DSPPROC* proc, std::unique_ptr<CallbackToken> token, int priority) {
    reset();
    const HDSP dsp = BASS_ChannelSetDSP(channel, proc, token->userPointer(), priority);
    if (!dsp) return false;
    handle_ = dsp;
    channel_ = channel;
    // Until here the parameter keeps the token alive for a procedure already running.
    token_ = std::move(token);
    return true;
}

void Dsp::reset() {
    if (handle_ != 0) BASS_ChannelRemoveDSP(channel_, handle_);
    handle_ = 0;
    channel_ = 0;
    token_.reset();
}

// ---- effects ---------------------------------------------------------------------------------

Effect::Effect(Effect&& other) noexcept : Owned(std::move(other)), channel_(std::exchange(other.channel_, 0)) {}

Effect& Effect::operator=(Effect&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, 0);
        channel_ = std::exchange(other.channel_, 0);
    }
    return *this;
}

bool Effect::set(DWORD channel, DWORD type, int priority) {
    reset();
    // No token is needed, as an effect calls no procedure of ours.
    const HFX fx = BASS_ChannelSetFX(channel, type, priority);
    if (!fx) return false;
    handle_ = fx;
    channel_ = channel;
    return true;
}

bool Effect::remove() {
    // With nothing held this counts as removed and gives true.
    if (handle_ != 0 && !BASS_ChannelRemoveFX(channel_, handle_)) return false;
    handle_ = 0;
    channel_ = 0;
    return true;
}

void Effect::reset() {
    remove();
    // Changes something only after a refused removal, which leaves both fields set.
    handle_ = 0;
    channel_ = 0;
}

}  // namespace kw::bass
