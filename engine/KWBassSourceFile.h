// The playback source of a local file: a decoding stream (or module music for tracker formats,
// chosen by the extension) that, once the engine's output mixer has taken it, arms the syncs
// that drive the advance: the preload point of the next track, the cross-fade point or the
// gapless end, and the start and end reports. On request (loadInMemory) it reads the file
// through the engine's own file procedures, which also lets it follow the bit rate of a
// variable-bit-rate MP3 frame by frame.
//
// Threads: opened on the source-creation queue, then driven from the main queue; the mixer
// applies the matrix and arms the syncs under its channel lock (possibly on the mixing thread).
// The file procedures run on the library's file-reading thread and the gapless-end report on the
// mixing thread.
#pragma once

#include "engine/KWBassSource.h"
#include "platform/foundation/file_handle.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <unistd.h>

class KWBassSourceFile;

// The zero-crossing test of cue-point detection, between the frames of `c` interleaved samples
// that start at sample indices i (x) and j (y): mono, x ≥ 0 and y ≤ 0 (a rise when j is the
// frame before, a fall when it is the frame after); otherwise a change of sign on the first or
// the second channel.
bool a4(const float* samples, int64_t i, int64_t j, int64_t c);

extern "C" {
// The engine's file procedures (user pointer: a token of the source).
void MyFileCloseProc(void* user);
QWORD MyFileLenProc(void* user);
DWORD MyFileReadProc(void* buffer, DWORD length, void* user);
BOOL MyFileSeekProc(QWORD offset, void* user);
// The about-to-finish sync: hands sourceIsAboutToFinish: to the main queue.
void __GaplessGetNextSync(HSYNC handle, DWORD channel, DWORD data, void* user);
// The mixer's END sync (mixing thread): reports the gapless end when the source is within
// 0.1 s of its length.
void __GaplessSourceEndSync(HSYNC handle, DWORD channel, DWORD data, void* user);
}

class KWBassSourceFile : public KWBassSource {
public:
    // A source with an open channel, or null when there is no file at the URL or it does not
    // open. `gapless`: a seek re-arms the syncs.
    static std::shared_ptr<KWBassSourceFile> initWithURL(const kw::URLRef& url, bool loadInMemory, bool gapless);
    static std::shared_ptr<KWBassSourceFile> initWithURL(const kw::URLRef& url, bool loadInMemory);
    // A source whose channel serves only for reading tags (16-bit samples, read synchronously).
    static std::shared_ptr<KWBassSourceFile> initForTagsWithURL(const kw::URLRef& url);
    ~KWBassSourceFile() override;

    // 2 stream, 0 module music, 1 game music, -1 none of these (still tried as a stream). The
    // extension is compared without regard to case.
    static int64_t typeOfFileWithExtension(const std::string& extension);
    // The bit rate (kbit/s) an MPEG audio frame header announces: none when the word is no
    // header (no sync bits, or a reserved version or layer); 0 for the free-format and invalid
    // indexes.
    static std::optional<uint64_t> bitrateOfMPEGFrameHeader(uint32_t header);

    std::string path() const { return url() ? url()->path() : std::string(); }
    int64_t type() const { return type_; }
    bool loadInMemory() const { return loadInMemory_; }
    void setLoadInMemory(bool load) { setValue("loadInMemory", loadInMemory_, load); }
    bool tryGapless() const { return tryGapless_; }
    void setTryGapless(bool gapless) { setValue("tryGapless", tryGapless_, gapless); }
    uint32_t gaplessGetNextSync() const { return gaplessGetNextSync_.get(); }
    // Whether a seek from `from` to `to` (seconds of the whole file) jumped over the point where
    // the preload sync waits, where it never fires then. It is dropped, and the caller asks for
    // the next track in its place.
    bool passPreloadPoint(double from, double to);
    uint32_t endFileSync() const { return endFileSync_.get(); }
    // The cross-fade sync (on the channel's mixer side) or the gapless-end sync (on the mixer).
    uint32_t endFileSyncMixtime() const { return endFileSyncMixtime_.get(); }
    // The open file while loadInMemory is set. A handle that no longer reads is replaced by a
    // new one on the same path.
    kw::FileHandleRef fileHandle();
    void setFileHandle(kw::FileHandleRef handle);

    // ---- overrides ----
    uint32_t mainHandler() const override;
    // Asks the mixer which stream the channel is in.
    uint32_t outputMixerStream() const override;
    // Hands the source a mixer stream of its own for the hand-over methods below.
    void setOutputMixerStream(uint32_t stream) override { storedMixer_ = stream; }
    void generateSourceHandler() override;
    void deallocateSourceHandler() override;
    // In a mixer: the preload, cross-fade or gapless-end, start and end syncs; else the base's.
    void generateEndSync() override;
    void removeEndSyncs() override;
    void setUpMatrix() override;
    void setCurrentPosition(double seconds) override;
    // Re-arms the syncs when the matrix changes.
    void setMixerMatrix(KWMatrixRef matrix) override;
    void setMixerMatrixForAttach(KWMatrixRef matrix) override { storeMixerMatrix(std::move(matrix)); }
    double downloadProgress() const override;
    std::string trackCodec() const override;
    bool isVBR() const override;
    std::string description() const override;
    std::string advancedDescription() const override;
    std::string className() const override { return "KWBassSourceFile"; }

    // Opens the channel of a tags-only source.
    void generateSourceHandlerForTags();

    // ---- cue points (KWBassSourceFileCuePoints.cpp; offered to the host) ----
    // Where the sound starts and ends: the cue-in is the first frame whose level (its largest
    // absolute sample) reaches dBIn, the cue-out the end of the last frame reaching dBOut, in
    // seconds. dB are taken at -90 or more (above 0 counts as 0); the block size, in which the
    // channel is decoded from each end, at 0.1 s to 30 s. Mode 1 moves each point to a zero
    // crossing, mode 2 to where the level falls to half the threshold, both within the block.
    // Either result may be null. NO, writing nothing, without a decoding channel of 32-bit float
    // samples with a length. Decodes the source's own channel on the calling thread and puts
    // its position back; nothing else may read the channel meanwhile.
    bool detectCuePointsWithBlockSize(double blockSize, double* cueInPos, double* cueOutPos, double dBIn, double dBOut,
                                      int64_t findZeroCrossing);

    // ---- mixer hand-over (offered to the host; the engine does not use it) ----
    // They act on the stream the host handed the source (setOutputMixerStream) or the one a
    // transfer took over. A transfer frees the source's own stream and takes over the stream
    // of `other`, which must be of the same rate and channels.
    bool transferMixerFromSource(const std::shared_ptr<KWBassSourceFile>& other);
    void finalizeMixerTransfer();
    void restartMixer();
    void attachToCurrentMixer();

protected:
    explicit KWBassSourceFile(kw::URLRef url);
    // The initialiser's steps that call overridden operations; false when no channel opened.
    bool completeInit(bool loadInMemory, bool gapless);
    bool completeInitForTags();
    // The kinds' factories: the object, then its initialiser.
    template <class Kind>
    static std::shared_ptr<Kind> makeWithURL(const kw::URLRef& url, bool loadInMemory, bool gapless);
    template <class Kind>
    static std::shared_ptr<Kind> makeForTags(const kw::URLRef& url);
    // A span of a file: never read through the file procedures.
    virtual bool isSpanSource() const { return false; }

private:
    // Stores the matrix; false when it is the one stored already.
    bool storeMixerMatrix(KWMatrixRef matrix);
    void updateBitrateFromFrameHeader();
    kw::FileHandleRef storedFileHandle() const;

    // The stream of the hand-over methods: handed by the host, or taken over by a transfer.
    std::atomic<uint32_t> storedMixer_{0};
    std::atomic<bool> recalculateBitrate_{false};
    kw::bass::Sync gaplessGetNextSync_;
    // Where the preload sync waits (seconds of the whole file), or -1 once it fired or a seek
    // jumped over it: it is reported once either way.
    std::atomic<double> preloadAt_{-1};
    kw::bass::Sync endFileSyncMixtime_;  // the cross-fade sync, or the gapless-end sync on the mixer
    kw::bass::Sync endFileSync_;
    kw::bass::Sync startFileSync_;
    bool tryGapless_ = false;
    bool loadInMemory_ = false;
    int64_t type_ = 0;
    mutable std::mutex fileHandleMutex_;
    kw::FileHandleRef fileHandle_;
    // The user pointer of the file procedures, alive as long as the channel that calls them.
    std::unique_ptr<kw::bass::CallbackToken> fileProcsToken_;
    // "KWBASSExtendedLog", read when the channel opens: setUpMatrix may run on the mixing thread.
    bool extendedLog_ = false;

    friend void ::MyFileCloseProc(void*);
    friend void ::__GaplessGetNextSync(HSYNC, DWORD, DWORD, void*);
    friend DWORD ::MyFileReadProc(void*, DWORD, void*);
};

template <class Kind>
std::shared_ptr<Kind> KWBassSourceFile::makeWithURL(const kw::URLRef& url, bool loadInMemory, bool gapless) {
    if (!url || url->path().empty() || access(url->path().c_str(), F_OK) != 0) return nullptr;
    std::shared_ptr<Kind> source(new Kind(url));
    if (!source->completeInit(loadInMemory, gapless)) return nullptr;
    return source;
}

template <class Kind>
std::shared_ptr<Kind> KWBassSourceFile::makeForTags(const kw::URLRef& url) {
    if (!url) return nullptr;
    std::shared_ptr<Kind> source(new Kind(url));
    if (!source->completeInitForTags()) return nullptr;
    return source;
}
