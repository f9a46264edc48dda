// Playing a channel takes three steps. The update threads (as many as the update-threads
// option says, waking every update period) decode each playing channel ahead into its own
// playback buffer, a ring as long as the buffer option: mix-time syncs and the DSP/effect chain
// run there. Each initialised device has one mixing thread that pulls a short block from the
// buffer of every playing channel and writes the mix to the output, behind which lies only a
// small device buffer. A seek, stop or restart drops what the channel's buffer holds, so it is
// heard within the device's latency. Heard positions, states and the syncs that are not
// mix-time follow the device frame heard now (the sync thread).
#include <algorithm>

#include "platform/audio/core/config.h"
#include "platform/audio/core/errors.h"
#include "platform/audio/core/handles.h"
#include "platform/audio/output/device.h"
#include "platform/audio/output/device_list.h"
#include "platform/audio/output/update_threads.h"

namespace kw::audio {

bool freeChannel(const std::shared_ptr<Channel>& channel) {
    if (!HandleTable::shared().remove(channel->handle())) return false;
    {
        // Waits for a render running on another thread; from inside one of the channel's own
        // callbacks the lock is already ours.
        std::lock_guard lock(channel->mutex());
        channel->release();
        channel->playback.state = BASS_ACTIVE_STOPPED;
    }
    if (auto m = mixingThreadOf(channel->device)) m->remove(channel.get());
    stopFilling(channel.get());
    waitChannelSyncsIdle(*channel);
    channel->stopCallbacks();
    return true;
}

bool startPlaying(const std::shared_ptr<Channel>& channel, bool restart) {
    auto m = mixingThreadOf(channel->device);
    if (!m) return fail(BASS_ERROR_INIT, false);
    {
        std::lock_guard lock(channel->mutex());
        auto& pb = channel->playback;
        if (!pb.ring.allocated()) {
            // The playback buffer, made once, before the mixing thread ever looks at it.
            pb.ring.allocate(
                boundedFrames(std::max<int64_t>(256, int64_t(channel->freq) * Config::shared().bufferMs.load() / 1000),
                              channel->chans, kMaxPlaybackSamples),
                channel->chans);
            pb.addPositionMark(0, channel->position());
        }
        if (restart && !channel->setPosition(0)) return fail(BASS_ERROR_POSITION, false);
        // One whose end was heard has stopped, though it was never asked to.
        const DWORD asked = pb.state.load();
        DWORD state = activeState(*channel) == BASS_ACTIVE_STOPPED ? DWORD(BASS_ACTIVE_STOPPED) : asked;
        // A stop that kept the buffer (a mixer's) goes on with what the buffer holds.
        const bool kept = asked == BASS_ACTIVE_STOPPED && pb.pausedPosition >= 0;
        if (channel->ended() && !restart && !kept && state == BASS_ACTIVE_STOPPED) return fail(BASS_ERROR_ENDED, false);
        if (state == BASS_ACTIVE_PLAYING && !restart) return true;
        // From a stop, afresh from the decode position.
        if (state == BASS_ACTIVE_STOPPED && !kept) channel->flushPlayback();
        // Paused after its data ran out, and given data since (a mixer's new source): that
        // follows what was buffered.
        if (!channel->ended()) pb.ended = false;
        pb.endDeviceFrame = -1;
        pb.pausedPosition = -1;
        pb.deviceRate = m->rate();
        pb.starts.fetch_add(1, std::memory_order_release);
        pb.state = BASS_ACTIVE_PLAYING;
    }
    if (!m->add(channel)) return fail(BASS_ERROR_NOCHAN, false);
    if (!m->fillsItself()) keepFilled(channel);
    return true;
}

bool stopPlaying(const std::shared_ptr<Channel>& channel, bool pause) {
    auto m = mixingThreadOf(channel->device);
    if (!m) return fail(BASS_ERROR_INIT, false);
    {
        std::lock_guard lock(channel->mutex());
        auto& pb = channel->playback;
        if (pause && activeState(*channel) != BASS_ACTIVE_PLAYING && activeState(*channel) != BASS_ACTIVE_STALLED)
            return fail(BASS_ERROR_NOPLAY, false);
        m->remove(channel.get());
        DWORD was = pb.state.load();
        const bool endHeard = activeState(*channel) == BASS_ACTIVE_STOPPED;
        pb.state = pause ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_STOPPED;
        if (pb.ring.allocated() && was != BASS_ACTIVE_STOPPED) {
            // What reached the device is what was played; the rest waits in the buffer.
            int64_t played = pb.positionAt(std::max(pb.ring.consumed(), pb.skipTo.load()));
            played = std::min(played, channel->position());
            if (pause || (!channel->rewindsOnStop() && !endHeard)) {
                // Kept: playing again goes on with the frame after the last one heard.
                pb.pausedPosition = played;
            } else {
                // A stop drops the buffer; playing again goes on from what was heard.
                pb.pausedPosition = -1;
                if (played != channel->position() &&
                    !(played == 0 && channel->position() > 0 && pb.ring.consumed() == 0))
                    channel->setPosition(played);
                channel->flushPlayback();
            }
        }
    }
    stopFilling(channel.get());
    if (!pause && (channel->flags & BASS_STREAM_AUTOFREE)) freeChannel(channel);
    return true;
}

DWORD activeState(Channel& channel) {
    auto& pb = channel.playback;
    DWORD state = pb.state.load();
    if (state != BASS_ACTIVE_PLAYING) return state;
    int64_t end = pb.endDeviceFrame.load(std::memory_order_acquire);
    if (end >= 0) {
        auto m = mixingThreadOf(channel.device);
        if (!m || m->heardFrames() >= end) return BASS_ACTIVE_STOPPED;
    }
    // Stalled once what was buffered has run out; a kind that renders silence while it waits
    // for data (a mixer) is stalled at once.
    if (channel.sourceStalled() && (pb.ring.written() == pb.ring.consumed() || !pb.dry.load()))
        return BASS_ACTIVE_STALLED;
    return state;
}

void playOnAfterEnd(Channel& channel) {
    auto& pb = channel.playback;
    if (channel.isDecode() || pb.collecting || pb.state.load() != BASS_ACTIVE_PLAYING) return;
    auto m = mixingThreadOf(channel.device);
    if (!m || !m->resume(channel.shared_from_this())) return;
    if (!m->fillsItself()) keepFilled(channel.shared_from_this());
}

int64_t heardPositionOf(Channel& channel) {
    auto m = mixingThreadOf(channel.device);
    return m ? channel.heardPosition(m->heardFrames()) : channel.position();
}

}  // namespace kw::audio
