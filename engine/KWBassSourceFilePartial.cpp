#include "engine/KWBassSourceFilePartial.h"

#include "platform/foundation/log.h"

#include <cmath>

namespace {

// The span ends this much before its length is heard: the engine's move to the next span then
// happens while the last of this one plays. Taken as a 32-bit float, as the engine always has.
constexpr double kSpanEndLead = double(0.09f);
// A span that starts this close to the file's start is reported by the file's own start sync.
constexpr double kSpanStartMinimum = double(0.1f);

}  // namespace

KWBassSourceFilePartial::~KWBassSourceFilePartial() {
    partialFileEndSync_.reset();
    partialStartSync_.reset();
    releaseSource();
}

std::shared_ptr<KWBassSourceFilePartial> KWBassSourceFilePartial::initPartialWithURL(const kw::URLRef& url,
                                                                                     bool loadInMemory, double start,
                                                                                     double length) {
    auto source = makeWithURL<KWBassSourceFilePartial>(url, loadInMemory, true);
    if (!source) return nullptr;
    source->partialFileTotalLength_ = length;
    source->setStartPosition(start);
    return source;
}

// ---- length and position --------------------------------------------------------------------------

double KWBassSourceFilePartial::totalLength() const {
    const double length = partialFileTotalLength_;
    if (length != 0) return length;
    const double whole = KWBassSource::totalLength();
    return whole == -1 ? -1 : whole - startPosition();
}

double KWBassSourceFilePartial::currentPosition() const { return KWBassSource::currentPosition() - startPosition(); }

void KWBassSourceFilePartial::setCurrentPosition(double seconds) {
    KWBassSourceFile::setCurrentPosition(startPosition() + seconds);
    updatePartialFileEndSync();
}

// ---- syncs ----------------------------------------------------------------------------------------

void KWBassSourceFilePartial::generateEndSync() {
    KWBassSourceFile::generateEndSync();
    updatePartialFileEndSync();
}

void KWBassSourceFilePartial::setMixerMatrix(KWMatrixRef matrix) {
    KWBassSourceFile::setMixerMatrix(std::move(matrix));
    updatePartialFileEndSync();
}

void KWBassSourceFilePartial::updatePartialFileEndSync() {
    const uint32_t handle = sourceHandle();
    const double start = startPosition();
    const double end = start + totalLength() - kSpanEndLead;
    const double whole = KWBassSource::totalLength();
    // The span ends with the file: the file's own end reports cover it.
    if (std::fabs(end - whole) < 0.5) {
        partialFileEndSync_.reset();
        return;
    }
    auto weakSelf = weak_from_this();
    using Side = kw::bass::Sync::Side;
    const DWORD oneShot = BASS_SYNC_POS | BASS_SYNC_ONETIME;
    if (outputMixerStream()) {
        partialFileEndSync_.reset();
        partialStartSync_.reset();
        // Both are heard-time syncs: the end and the start are reported as they are heard.
        partialFileEndSync_.set(handle, oneShot, BASS_ChannelSeconds2Bytes(handle, end), __partialTrackEndSyncKW,
                                weakSelf, Side::Mixer);
        const int error = BASS_ErrorGetCode();
        if (start > kSpanStartMinimum)
            partialStartSync_.set(handle, oneShot, BASS_ChannelSeconds2Bytes(handle, start), __outputStartSyncKW,
                                  weakSelf, Side::Mixer);
        if (!partialFileEndSync_) kw::logFormat("Could not set Partial Sync: %d", error);
        return;
    }
    partialFileEndSync_.set(handle, oneShot, BASS_ChannelSeconds2Bytes(handle, end), __partialTrackEndSyncKW, weakSelf,
                            Side::Channel);
}

bool KWBassSourceFilePartial::reuseWithStartPosition(double start, double length) {
    // Where the channel is decoding, less what the output still has to play of it, relative to
    // the new start: a second or more away means a seek.
    const double buffer = double(BASS_GetConfig(BASS_CONFIG_BUFFER)) / 1000;
    const double distance = currentPosition() + startPosition() - start - buffer;
    const bool seek = std::fabs(std::trunc(distance)) > 0;
    willChangeValueForKey("totalLength");
    willChangeValueForKey("currentPosition");
    setStartPosition(start);
    partialFileTotalLength_ = length;
    generateEndSync();
    if (seek) setCurrentPosition(0);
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
