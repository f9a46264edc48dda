// Output devices as the library numbers them (0 is "no sound"), which ones are initialised,
// the current device of each thread, and the channels each device owns.
#pragma once

#include <memory>

#include "platform/audio/audiolib.h"

namespace kw::audio {

class Channel;

// The current device of the calling thread when it is initialised, else -1 (the error is set).
int currentInitialisedDevice();
DWORD deviceRate(int device);
// Records a new channel as owned by its device, so that freeing the device frees it.
void attachToDevice(const std::shared_ptr<Channel>& channel);
// Takes a channel out of the handle table and frees it; false when it was already freed.
bool freeChannel(const std::shared_ptr<Channel>& channel);

// Playback of channels that are not decoding, on their device's mixing thread.
bool startPlaying(const std::shared_ptr<Channel>& channel, bool restart);
bool stopPlaying(const std::shared_ptr<Channel>& channel, bool pause);
// A playing channel whose data ran out and that has data again (a mixer given a source, a
// seek): until its end is heard it still counts as playing, so it plays on, after what it had
// buffered. Once its end is heard it has stopped, and only a play starts it again. Caller holds
// the channel's lock.
void playOnAfterEnd(Channel& channel);
// BASS_ACTIVE_xxx as heard; and the position heard now.
DWORD activeState(Channel& channel);
int64_t heardPositionOf(Channel& channel);
// The update-threads option changed: the update threads follow it.
void updateThreadsChanged();

}  // namespace kw::audio
