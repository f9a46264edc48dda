// KWBass: output settings (volume, pan, channel mode) and the position of the current source.
#include "engine/KWBass.h"
#include "engine/KWBassPrivate.h"
#include "platform/audio/audiolib.h"

#include <cmath>

using kw::engine::totalLengthOf;

void KWBass::setVolume(float volume)
{
    setValue("volume", volume_, volume);
    if (outputMixer_) outputMixer_->setVolume(volume);
}

void KWBass::setChannelsPan(float pan)
{
    setValue("channelsPan", channelsPan_, std::trunc(pan));
    if (outputMixer_) outputMixer_->setChannelsPan(pan);
}

void KWBass::setAudioChannelsMode(int64_t mode)
{
    setValue("audioChannelsMode", audioChannelsMode_, mode);
    updateAudioUpmix();
    updateBS2B();
}

double KWBass::currentPosition()
{
    std::shared_ptr<KWBassSource> source = currentSource_;
    if (!source) return 0;
    if (isSeeking_) return currentPosition_;
    const DWORD channel = source->sourceHandle();
    const QWORD heard = BASS_Mixer_ChannelGetPosition(channel, BASS_POS_BYTE);
    // Out of the mixer: where its own decoding stands.
    const QWORD bytes = heard == QWORD(-1) ? BASS_ChannelGetPosition(channel, BASS_POS_BYTE) : heard;
    currentPosition_ = bytes == QWORD(-1) ? 0 : std::max(0.0, BASS_ChannelBytes2Seconds(channel, bytes));
    return currentPosition_;
}

void KWBass::setCurrentPosition(double seconds)
{
    std::shared_ptr<KWBassSource> source = currentSource_;
    if (!(seconds >= 0)) {
        currentPosition_ = 0;
        return;
    }
    const double length = totalLengthOf(source);
    if (length > 0 && seconds >= length) seconds = length - 0.1;
    currentPosition_ = seconds;
    auto mixer = outputMixer();
    if (!source || !mixer || BASS_ChannelIsActive(mixer->mainHandle()) == BASS_ACTIVE_STALLED) return;
    isSeeking_ = true;
    const DWORD channel = source->sourceHandle();
    BASS_ChannelStop(mixer->mainHandle());
    BASS_Mixer_ChannelSetPosition(channel, BASS_ChannelSeconds2Bytes(channel, seconds), BASS_POS_BYTE);
    mixer->resetBuffer();
    BASS_ChannelPlay(mixer->mainHandle(), FALSE);
    outputMixerDidUnstall(source->mainHandler());
    isSeeking_ = false;
}
