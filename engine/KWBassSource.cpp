#include "engine/KWBassSource.h"

#include "platform/dispatch/dispatch.h"

#include <algorithm>

KWBassSource::~KWBassSource() = default;

void KWBassSource::setVolume(float volume)
{
    setValue("volume", volume_, volume);
    updateVolume();
}

void KWBassSource::updateVolume()
{
    BASS_ChannelSetAttribute(sourceHandle(), BASS_ATTRIB_VOL, std::min(1.0f, volume_ / 100));
}

void KWBassSource::generateEndSync()
{
    removeEndSyncs();
    fileEndSync_.set(sourceHandle(), BASS_SYNC_END, 0, __outputEndSyncKW, weak_from_this());
}

void KWBassSource::removeEndSyncs() { fileEndSync_.reset(); }

extern "C" void __outputEndSyncKW(HSYNC, DWORD, DWORD, void* user)
{
    auto source = kw::bass::callbackTarget<KWBassSource>(user);
    if (!source) return;
    std::weak_ptr<KWBassSource> weakSource = source;
    dispatch_async(dispatch_get_main_queue(), [weakSource] {
        auto source = weakSource.lock();
        if (!source) return;
        if (auto delegate = source->delegate()) delegate->sourceFinishedPlaying(source);
    });
}
