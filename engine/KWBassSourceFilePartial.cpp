#include "engine/KWBassSourceFilePartial.h"

#include "platform/foundation/log.h"

#include <algorithm>
#include <cmath>

namespace {

// The span ends this much before its length is heard: the engine's move to the next span then
// happens while the last of this one plays. Taken as a 32-bit float, as the engine always has.
constexpr double kSpanEndLead = double(0.09f);

}  // namespace

KWBassSourceFilePartial::~KWBassSourceFilePartial() {
    partialFileEndSync_.reset();
    partialStartSync_.reset();
    releaseSource();
}

std::shared_ptr<KWBassSourceFilePartial> KWBassSourceFilePartial::initPartialWithURL(const kw::URLRef& url,
                                                                                     bool loadInMemory, double start,
                                                                                     double length, uint32_t* error) {
    auto source = makeWithURL<KWBassSourceFilePartial>(url, loadInMemory, true);
    if (!source) return nullptr;
    // A span that cannot start where it is asked is no track: played from elsewhere (the file's
    // start, where a failed seek leaves it) it would be another one.
    if (!source->canStartAt(start)) {
        kw::logFormat("The span from %g s is not in the file: %s", start, source->path().c_str());
        if (error) *error = BASS_ERROR_POSITION;
        return nullptr;
    }
    source->partialFileTotalLength_ = length;
    source->setStartPosition(start);
    return source;
}

bool KWBassSourceFilePartial::canStartAt(double start) const {
    const double whole = KWBassSource::totalLength();
    return start >= 0 && (whole < 0 || start < whole);
}

// ---- length and position --------------------------------------------------------------------------

double KWBassSourceFilePartial::totalLength() const {
    const double length = partialFileTotalLength_;
    if (length != 0) return length;
    const double whole = KWBassSource::totalLength();
    return whole == -1 ? -1 : whole - startPosition();
}

double KWBassSourceFilePartial::endPosition() const {
    const double whole = KWBassSource::totalLength();
    const double length = partialFileTotalLength_;
    if (length == 0) return whole;
    const double end = startPosition() + length;
    return whole < 0 ? end : std::min(end, whole);
}

double KWBassSourceFilePartial::currentPosition() const { return KWBassSource::currentPosition() - startPosition(); }

void KWBassSourceFilePartial::setCurrentPosition(double seconds) {
    KWBassSourceFile::setCurrentPosition(startPosition() + seconds);
    // Where the file source's seek armed its syncs again, the span's were among them.
    if (!(outputMixerStream() && tryGapless())) updatePartialFileEndSync();
}

void KWBassSourceFilePartial::rewindToSpanStart() { KWBassSource::setCurrentPosition(startPosition()); }

// ---- syncs ----------------------------------------------------------------------------------------

void KWBassSourceFilePartial::generateEndSync() {
    // A channel opened anew (on another device) starts with its own end.
    applyEnd();
    KWBassSourceFile::generateEndSync();
    updatePartialFileEndSync();
}

void KWBassSourceFilePartial::setMixerMatrix(KWMatrixRef matrix) {
    KWBassSourceFile::setMixerMatrix(std::move(matrix));
    updatePartialFileEndSync();
}

void KWBassSourceFilePartial::updatePartialFileEndSync() {
    armSpanEndSync();
    armSpanStartSync();
}

void KWBassSourceFilePartial::armSpanEndSync() {
    const uint32_t handle = sourceHandle();
    const double end = startPosition() + totalLength() - kSpanEndLead;
    const double whole = KWBassSource::totalLength();
    // The span's data ends with it (with the file, or cut there): the file's own end reports
    // cover it.
    if (endsAtSpanEnd_ || std::fabs(end - whole) < 0.5) {
        partialFileEndSync_.reset();
        return;
    }
    auto weakSelf = weak_from_this();
    const DWORD oneShot = BASS_SYNC_POS | BASS_SYNC_ONETIME;
    // A heard-time sync: the end is reported as it is heard.
    const bool inMixer = outputMixerStream() != 0;
    partialFileEndSync_.set(handle, oneShot, BASS_ChannelSeconds2Bytes(handle, end), __partialTrackEndSyncKW, weakSelf,
                            inMixer ? kw::bass::Sync::Side::Mixer : kw::bass::Sync::Side::Channel);
    if (inMixer && !partialFileEndSync_) kw::logFormat("Could not set Partial Sync: %d", BASS_ErrorGetCode());
}

void KWBassSourceFilePartial::armSpanStartSync() {
    if (!outputMixerStream()) return;
    const uint32_t handle = sourceHandle();
    // At the span's start, wherever that is: at the file's start too, where the file's own start
    // sync is not armed for a span, so that the start is reported once.
    partialStartSync_.set(handle, BASS_SYNC_POS | BASS_SYNC_ONETIME, BASS_ChannelSeconds2Bytes(handle, startPosition()),
                          __outputStartSyncKW, weak_from_this(), kw::bass::Sync::Side::Mixer);
}

void KWBassSourceFilePartial::setEndsAtSpanEnd(bool ends) {
    if (endsAtSpanEnd_.exchange(ends) == ends) return;
    applyEnd();
    // Only the end's sync: the start's may have fired and wait to be heard.
    armSpanEndSync();
}

void KWBassSourceFilePartial::applyEnd() {
    const uint32_t handle = sourceHandle();
    if (!handle) return;
    // At or past the file's length the library takes the channel's own end.
    const QWORD at = endsAtSpanEnd_ ? BASS_ChannelSeconds2Bytes(handle, endPosition()) : QWORD(-1);
    BASS_ChannelSetPosition(handle, at, BASS_POS_END);
}

bool KWBassSourceFilePartial::reuseWithStartPosition(double start, double length) {
    const uint32_t handle = sourceHandle();
    auto decoding = [handle] { return BASS_ChannelGetPosition(handle, BASS_POS_BYTE | BASS_POS_DECODE); };
    bool seek;
    {
        // The mixer is held from here until the new span's syncs are armed, so that where the
        // channel is decoding is still where it is once they are.
        kw::bass::ChannelLock lock(outputMixerStream());
        // Where the channel is decoding, less what the output still has to play of it, relative
        // to the new start: a second or more away means a seek. So does a channel whose data was
        // cut at the old span's end and reached it: it plays nothing more from there.
        const double buffer = double(BASS_GetConfig(BASS_CONFIG_BUFFER)) / 1000;
        const double distance = currentPosition() + startPosition() - start - buffer;
        const bool cutReached = endsAtSpanEnd_ && decoding() >= BASS_ChannelSeconds2Bytes(handle, endPosition());
        seek = std::fabs(std::trunc(distance)) > 0 || cutReached;
        willChangeValueForKey("totalLength");
        willChangeValueForKey("currentPosition");
        setStartPosition(start);
        partialFileTotalLength_ = length;
        // Whether the new span's data ends at its end is decided once its next track is known.
        endsAtSpanEnd_ = false;
        // At the new start first, so that the syncs are armed once, from there.
        if (seek) rewindToSpanStart();
        generateEndSync();
        // After a seek the start sync waits at the new start; without one, only when the channel
        // has not decoded up to it yet.
        startAhead_ = seek || decoding() < BASS_ChannelSeconds2Bytes(handle, start);
    }
    restartTotalTimeCalculation();
    didChangeValueForKey("totalLength");
    didChangeValueForKey("currentPosition");
    return seek;
}

extern "C" void __partialTrackEndSyncKW(HSYNC, DWORD, DWORD, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSource>(user);
    if (!source) return;
    if (auto delegate = source->delegate()) delegate->sourceReachedPartialTransition(source);
}
