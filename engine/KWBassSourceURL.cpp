#include "engine/KWBassSourceURL.h"

#include "engine/KWBassUtils.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace {

// A network stream of float samples, decoded by the mixer, with the response headers passed to
// the download procedure (which leaves them aside).
constexpr DWORD kURLFlags = BASS_STREAM_STATUS | BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// The whole text as a decimal number, or none.
std::optional<double> decimalNumber(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::shared_ptr<KWBassSourceURL> KWBassSourceURL::initWithURL(const kw::URLRef& url,
                                                              const std::shared_ptr<KWBassSourceDelegate>& delegate) {
    if (!url) return nullptr;
    std::shared_ptr<KWBassSourceURL> source(new KWBassSourceURL(url));
    // Before the opening: its activity reports reach the delegate.
    source->setDelegate(delegate);
    source->generateSourceHandler();
    if (!source->sourceHandle()) return nullptr;
    source->networkFileDownloadProgressChanged();
    return source;
}

KWBassSourceURL::~KWBassSourceURL() {
    setLoading(false);
    setDelegate(nullptr);
    releaseSource();
}

// ---- the stream -----------------------------------------------------------------------------------

void KWBassSourceURL::generateSourceHandler() {
    if (sourceHandle()) deallocateSourceHandler();
    // The counts start again with every opening, so that a stream opened anew in place does
    // not count its bytes twice.
    downloadedLengthBytes_ = 0;
    totalLengthBytes_ = 0;
    setLoading(true);
    const std::string& text = url()->absoluteString();
    DWORD handle = 0;
    if (!text.empty()) {
        downloadToken_ = std::make_unique<kw::bass::CallbackToken>(weak_from_this());
        handle = BASS_StreamCreateURL(text.c_str(), 0, kURLFlags, __downproc, downloadToken_->userPointer());
    }
    if (!handle) {
        kw::logFormat("KWBassSourceURL generateSourceHandler BASS Error: %s", KWBassUtils::bassError().c_str());
        setSourceHandle(0);
        streamInfoUpdated();
        return;  // still loading: the engine reports the failure and may try again
    }
    setSourceHandle(handle);
    stallSync_.set(handle, BASS_SYNC_STALL, 0, __networkConnectionLost, weak_from_this());
    if (!isEndlessStream()) {
        const QWORD size = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_END);
        totalLengthBytes_ = size == QWORD(-1) ? 0 : size;
        return;
    }
    downloadedLengthBytes_ = 0;
    networkFileDownloadProgressChanged();
    metaSync_.set(handle, BASS_SYNC_META, 0, __networkStreamRecivedMeta, weak_from_this());
    streamName_ = getStreamRadioName();
    streamInfoUpdated();
}

void KWBassSourceURL::deallocateSourceHandler() {
    // The syncs first, as the file kind does: the gapless-end sync lives on the mixer stream and
    // must not outlive the source there.
    removeEndSyncs();
    stallSync_.reset();
    metaSync_.reset();
    // Freeing the stream ends its download: the download procedure is not called after this.
    setSourceHandle(0);
    downloadToken_.reset();
}

void KWBassSourceURL::setLoading(bool loading) {
    // A compare-and-swap: the download thread, the sync thread and the source's owner change it,
    // and each change is reported exactly once, so that the engine's count stays balanced.
    bool expected = !loading;
    if (!loading_.compare_exchange_strong(expected, loading)) return;
    willChangeValueForKey("loading");
    didChangeValueForKey("loading");
    auto delegate = this->delegate();
    if (!delegate) return;
    auto self = this->self<KWBassSource>();  // none while the source is being released
    if (loading)
        delegate->sourceStartedNetworkActivity(self);
    else
        delegate->sourceStoppedNetworkActivity(self);
}

bool KWBassSourceURL::isEndlessStream() const { return !(KWBassSource::totalLength() > 0); }

void KWBassSourceURL::setCurrentPosition(double seconds) {
    if (isEndlessStream()) return;
    KWBassSourceFile::setCurrentPosition(seconds);
}

double KWBassSourceURL::downloadProgress() const {
    const uint64_t total = totalLengthBytes_;
    return total == 0 ? 0 : double(downloadedLengthBytes_.load()) / double(total);
}

uint64_t KWBassSourceURL::bitrate() const {
    if (!isEndlessStream()) return KWBassSourceFile::bitrate();
    auto headers = endlessStreamNetHeaders();
    if (!headers) return 0;
    auto value = getHeaderValueForKey("icy-br", *headers);
    if (!value) return 0;
    // The first piece that is a number; some servers list several rates, separated by commas.
    std::string piece;
    for (size_t i = 0; i <= value->size(); i++) {
        const char c = i < value->size() ? (*value)[i] : ' ';
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ',') {
            piece += c;
            continue;
        }
        if (auto number = decimalNumber(piece); number && *number >= 0) return uint64_t(*number);
        piece.clear();
    }
    return 0;
}

// ---- headers and metadata -------------------------------------------------------------------------

std::optional<std::string> KWBassSourceURL::metaInfo() const { return getTagInformationForTag(BASS_TAG_META); }

std::optional<std::string> KWBassSourceURL::valueFromMetaInfoWithTag(const std::string& tag) const {
    auto meta = metaInfo();
    if (!meta) return std::nullopt;
    const std::string prefix = tag + "='";
    size_t from = 0;
    while (from <= meta->size()) {
        size_t cut = meta->find("';", from);
        std::string part = meta->substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        from = cut == std::string::npos ? meta->size() + 1 : cut + 2;
        if (part.rfind(prefix, 0) != 0) continue;
        for (size_t at; (at = part.find(prefix)) != std::string::npos;) part.erase(at, prefix.size());
        if (part.empty()) continue;
        // The metadata line is taken as sent: a title may hold "&amp;" as text.
        return part;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> KWBassSourceURL::httpTagInfo() const {
    return getTagsArrayInformationForTag(BASS_TAG_HTTP);
}

std::optional<std::vector<std::string>> KWBassSourceURL::endlessStreamNetHeaders() const {
    if (auto icy = getTagsArrayInformationForTag(BASS_TAG_ICY)) return icy;
    return httpTagInfo();
}

std::optional<std::string> KWBassSourceURL::getHeaderValueForKey(const std::string& key,
                                                                 const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line;
        const std::string label = key + ":";
        for (size_t at; (at = value.find(label)) != std::string::npos;) value.erase(at, label.size());
        size_t first = 0;
        while (first < value.size() && std::isspace(static_cast<unsigned char>(value[first]))) first++;
        return value.substr(first);
    }
    return std::nullopt;
}

std::optional<std::string> KWBassSourceURL::getStreamRadioName() const {
    auto headers = endlessStreamNetHeaders();
    if (!headers) return std::nullopt;
    if (auto description = getHeaderValueForKey("icy-description", *headers)) return description;
    return getHeaderValueForKey("icy-name", *headers);
}

void KWBassSourceURL::streamInfoUpdated() {
    willChangeValueForKey("metaInfo");
    didChangeValueForKey("metaInfo");
}

void KWBassSourceURL::networkFileDownloadProgressChanged() {
    willChangeValueForKey("downloadProgress");
    didChangeValueForKey("downloadProgress");
}

std::set<std::string> KWBassSourceURL::keyPathsForValuesAffectingValueForKey(const std::string& key) const {
    auto keys = KWBassSourceFile::keyPathsForValuesAffectingValueForKey(key);
    if (key == "streamTitle" || key == "streamURL") keys.insert("metaInfo");
    return keys;
}

// ---- procedures -----------------------------------------------------------------------------------

extern "C" void __downproc(const void* buffer, DWORD length, void* user) {
    if (buffer && length == 0) return;  // the response headers, passed as text
    auto source = kw::bass::callbackTarget<KWBassSourceURL>(user);
    if (!source) return;
    source->downloadedLengthBytes_ += length;
    // Until the stream's handle is stored, and for a radio station, the source counts as endless:
    // data means the loading is over.
    if (source->isEndlessStream()) {
        if (buffer && source->loading()) source->setLoading(false);
        return;
    }
    source->networkFileDownloadProgressChanged();
    if (!source->loading() && length != 0) {
        source->setLoading(true);
        return;
    }
    if (!buffer && source->loading()) source->setLoading(false);
}

extern "C" void __networkConnectionLost(HSYNC, DWORD, DWORD data, void* user) {
    if (data != 0) return;  // 1: the stream resumed
    auto source = kw::bass::callbackTarget<KWBassSourceURL>(user);
    if (!source) return;
    source->setLoading(false);
    kw::NotificationCenter::defaultCenter().postNotification(kKWURLStreamTryToReloadNotification, source);
}

extern "C" void __networkStreamRecivedMeta(HSYNC, DWORD, DWORD, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSourceURL>(user);
    if (!source) return;
    // Held until the announcement has run.
    dispatch_async(dispatch_get_main_queue(), [source] { source->streamInfoUpdated(); });
}
