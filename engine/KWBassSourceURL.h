// The playback source of a URL that is not a file: a network file of known length, or an endless
// stream such as an internet radio station. It opens a network stream of the audio library with
// a download procedure of its own, keeps a loading state that it reports to its delegate as
// network activity, and posts "kwURLStreamTryToReload" when the stream stalls (the engine then
// requests the same URL again). It offers the server's HTTP and ICY headers (the station name,
// the "icy-br" bit rate) and the stream titles of the in-band metadata ("StreamTitle",
// "StreamUrl"). Once in the output mixer it behaves as a file source.
//
// Threads: opened on the source-creation queue; the download procedure runs on the library's
// download thread, the stall on its sync thread; title changes are announced on the main queue.
// The loading state and the byte counts are atomic.
#pragma once

#include "engine/KWBassSourceFile.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

extern "C" {
// The download procedure (the library's download thread): counts the bytes and keeps the
// loading state.
void __downproc(const void* buffer, DWORD length, void* user);
// The stall sync: on a stall (not its end), loading stops and the reload is asked for.
void __networkConnectionLost(HSYNC handle, DWORD channel, DWORD data, void* user);
// The metadata sync: announces the new title on the main queue.
void __networkStreamRecivedMeta(HSYNC handle, DWORD channel, DWORD data, void* user);
}

class KWBassSourceURL final : public KWBassSourceFile {
public:
    // A source with an open stream, or null. The delegate hears the activity of the opening.
    static std::shared_ptr<KWBassSourceURL> initWithURL(const kw::URLRef& url,
                                                        const std::shared_ptr<KWBassSourceDelegate>& delegate);
    // Reports the end of its activity (with no source: it is going) and lets the delegate go.
    ~KWBassSourceURL() override;

    // Data is being fetched; each change is reported to the delegate on the changing thread.
    bool loading() const { return loading_.load(); }
    void setLoading(bool loading);
    uint64_t downloadedLengthBytes() const { return downloadedLengthBytes_.load(); }
    uint64_t totalLengthBytes() const { return totalLengthBytes_.load(); }
    // The station name of an endless stream, read when it opened.
    const std::optional<std::string>& streamName() const { return streamName_; }

    // The in-band metadata line ("StreamTitle='...';StreamUrl='...';") as it came.
    std::optional<std::string> metaInfo() const;
    // Its values, character references decoded; none when absent or empty.
    std::optional<std::string> streamTitle() const { return valueFromMetaInfoWithTag("StreamTitle"); }
    std::optional<std::string> streamURL() const { return valueFromMetaInfoWithTag("StreamUrl"); }
    std::optional<std::string> valueFromMetaInfoWithTag(const std::string& tag) const;
    // The response headers, one line each, character references decoded.
    std::optional<std::vector<std::string>> httpTagInfo() const;
    // The ICY headers when the server answered as a radio station, else the HTTP ones.
    std::optional<std::vector<std::string>> endlessStreamNetHeaders() const;
    // The value of the first line that begins with `key` (case-sensitive), blanks after the
    // colon left out.
    static std::optional<std::string> getHeaderValueForKey(const std::string& key,
                                                           const std::vector<std::string>& lines);
    // "icy-description", else "icy-name".
    std::optional<std::string> getStreamRadioName() const;
    // Announce changes of metaInfo (and so of the title and URL), and of the download progress.
    void streamInfoUpdated();
    void networkFileDownloadProgressChanged();

    // ---- overrides ----
    void generateSourceHandler() override;
    void deallocateSourceHandler() override;
    // No length: an endless stream (also while it is being opened).
    bool isEndlessStream() const override;
    // Ignored for an endless stream.
    void setCurrentPosition(double seconds) override;
    // An endless stream's from its "icy-br" header; a network file's as a file's.
    uint64_t bitrate() const override;
    double downloadProgress() const override;
    std::string className() const override { return "KWBassSourceURL"; }
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;

private:
    friend class KWBassSourceFile;
    explicit KWBassSourceURL(kw::URLRef url) : KWBassSourceFile(std::move(url)) {}

    std::atomic<uint64_t> downloadedLengthBytes_{0};
    std::atomic<uint64_t> totalLengthBytes_{0};
    std::atomic<bool> loading_{false};
    std::optional<std::string> streamName_;
    // The download procedure's user pointer, alive as long as the stream that calls it.
    std::unique_ptr<kw::bass::CallbackToken> downloadToken_;
    kw::bass::Sync stallSync_, metaSync_;

    friend void ::__downproc(const void*, DWORD, void*);
};
