// A span of a longer file (a start and a length in seconds) played as one track: a file source
// whose position and length count from the span's start, with a span-end sync that tells the
// engine, on the library's sync thread, that the span is over, and a span-start sync that
// reports the start of the span when its first frame is heard. The open channel can move on to
// another span of the same file; when the new span begins where the channel already is,
// playback goes on without a seek, so that the tracks of one file follow each other seamlessly.
// When the next track is another file, or there is none, the channel's data ends at the span's
// end instead, so that the span ends exactly there: joined to the next track as whole files
// are, or heard to its end and reported finished.
//
// The file source's own syncs (next track, cross-fade or gapless end, end) lie in the span.
#pragma once

#include "engine/KWBassSourceFile.h"

#include <atomic>

class KWBassSourceFilePartial final : public KWBassSourceFile {
public:
    // The span from `start` lasting `length` seconds (0: to the end of the file). No seek is
    // made: the engine seeks to the span's start once the mixer has taken the source. None when
    // the file does not open, or when the span starts at or past its end (nothing of the file
    // plays from there: `error`, when given, then holds the library's position error).
    static std::shared_ptr<KWBassSourceFilePartial> initPartialWithURL(const kw::URLRef& url, bool loadInMemory,
                                                                       double start, double length,
                                                                       uint32_t* error = nullptr);
    ~KWBassSourceFilePartial() override;

    // Whether a span of this file can start there: within the file.
    bool canStartAt(double start) const;
    // Moves the source to another span of the same file. YES when it had to seek (the channel
    // was a second or more away from the new start); NO when playback goes on seamlessly.
    bool reuseWithStartPosition(double start, double length);
    // Whether the span's own start sync waits ahead of where the channel is decoding: it then
    // reports the span's start when its first frame is heard. Not so after a move to the span
    // that follows on where the channel already was decoding.
    bool reportsItsOwnStart() const { return startAhead_; }
    // (Re)arms the span syncs.
    void updatePartialFileEndSync();
    // Puts the channel at the span's start and arms nothing: the attach to a mixer that follows
    // arms the syncs, once, where the mixer takes the channel from.
    void rewindToSpanStart();

    // Whether the channel's data ends at the span's end (the next track is another file, or
    // none) or goes on into the rest of the file (the next span of the file may follow on it,
    // the default). A span that runs to the end of its file ends there either way.
    void setEndsAtSpanEnd(bool ends);
    bool endsAtSpanEnd() const { return endsAtSpanEnd_; }

    // The span's length (0 when it runs to the end of the file).
    double partialFileTotalLength() const { return partialFileTotalLength_; }
    uint32_t partialFileEndSync() const { return partialFileEndSync_.get(); }
    uint32_t partialStartSync() const { return partialStartSync_.get(); }

    // ---- overrides: positions and length relative to the span ----
    void generateEndSync() override;
    void setMixerMatrix(KWMatrixRef matrix) override;
    double totalLength() const override;
    double currentPosition() const override;
    void setCurrentPosition(double seconds) override;
    double downloadProgress() const override { return 0; }
    double startPosition() const override { return startPosition_; }
    void setStartPosition(double seconds) override { setValue("startPosition", startPosition_, seconds); }
    double endPosition() const override;
    std::string className() const override { return "KWBassSourceFilePartial"; }

protected:
    bool isSpanSource() const override { return true; }

private:
    friend class KWBassSourceFile;
    explicit KWBassSourceFilePartial(kw::URLRef url) : KWBassSourceFile(std::move(url)) {}

    // The channel's end where the span's data ends there, else its own.
    void applyEnd();
    void armSpanEndSync();
    void armSpanStartSync();

    // Read on the library's threads (the gapless-end sync), changed on the main queue.
    std::atomic<double> partialFileTotalLength_{0};
    std::atomic<double> startPosition_{0};
    std::atomic<bool> endsAtSpanEnd_{false};
    std::atomic<bool> startAhead_{false};
    kw::bass::Sync partialFileEndSync_;
    kw::bass::Sync partialStartSync_;
};

extern "C" {
// The span-end sync (the library's sync thread): sends sourceReachedPartialTransition: to the
// delegate at once, holding the source during the call.
void __partialTrackEndSyncKW(HSYNC handle, DWORD channel, DWORD data, void* user);
}
