// The update threads: they decode each playing channel ahead into its playback buffer, as many
// threads as the update-threads option says, waking every update period or when asked.
#pragma once

#include <atomic>
#include <memory>

#include "platform/audio/mix/channel.h"

namespace kw::audio {

// Threads that run the library's mixing (update and device threads): a callback that frees the
// device from one of them must not wait for its own thread.
inline thread_local bool t_mixingThread = false;

// Wakes the update threads before their period is up: a buffer has room, or a channel started
// or was flushed.
void wakeUpdate();
// Decodes one channel ahead into its buffer, as far as there is room. Update thread (or the
// mixing thread of an unpaced device, which gives up waiting for the lock once `stop` is set,
// so that a caller holding the lock can free the device).
void fillChannel(Channel& c, const std::atomic<bool>* stop = nullptr);
// The channels whose buffers the update threads keep filled.
void keepFilled(const std::shared_ptr<Channel>& channel);
void stopFilling(const Channel* channel);

}  // namespace kw::audio
