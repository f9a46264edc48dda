/*
 * Fetches title, artist, album, format, rate and duration for a list of files on a worker thread,
 * and turns one such result into display text. The constructor starts the worker, which walks the
 * paths in order, makes a bookmark of each, asks the service about it and stores the outcome in
 * the slot of the same index. Readers on other threads look at those slots under the mutex, which
 * is not held while a request runs. The stop flag and the published client let the destructor
 * break off a request before it joins the worker.
 */
#include "tools/kwplay/TrackInfoService.h"

#include "platform/foundation/Bookmark.h"
#include "service/KWMetaInfoClient.h"
#include "tools/kwplay/Terminal.h"

#include <pthread.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kw::play {

namespace {

// Anything but a CFString gives an empty string. The first CFStringGetBytes call has no buffer and
// only measures the UTF-8 length; the second fills a string of exactly that size.
std::string utf8(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return {};
    const auto string = static_cast<CFStringRef>(value);
    const CFIndex length = CFStringGetLength(string);
    CFIndex needed = 0;
    CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0, &needed);
    std::string out(size_t(needed), '\0');
    CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(out.data()), needed, &needed);
    return out;
}

// A missing value, another type, an infinity or NaN all become 0, which the callers treat as
// unknown.
double number(CFTypeRef value) {
    double out = 0;
    if (value && CFGetTypeID(value) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &out);
    return std::isfinite(out) ? out : 0;
}

// The service takes a file by bookmark, as a sandboxed host hands files to it.
kw::xpc::Object bookmarkOf(const std::string& path) {
    char absolute[PATH_MAX];
    // realpath also fails for a file that does not exist; the empty object returned then makes
    // run() skip the service for that track.
    if (!::realpath(path.c_str(), absolute)) return {};
    kw::xpc::Object url = kw::xpc::Object::adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(absolute), CFIndex(std::strlen(absolute)), false));
    if (!url) return {};
    CFErrorRef error = nullptr;
    kw::xpc::Object bookmark = kw::xpc::Object::adopt(
        CFURLCreateBookmarkData(kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0, nullptr, nullptr, &error));
    if (error) CFRelease(error);
    return bookmark;
}

}  // namespace

TrackInfoService::TrackInfoService(std::vector<std::string> paths)
    : paths_(std::move(paths)), answered_(paths_.size(), false), infos_(paths_.size()) {
    thread_ = std::thread([this] { run(); });
}

TrackInfoService::~TrackInfoService() {
    // The flag is set before the lock is taken. If the worker has already published its client, it
    // is invalidated here; if it publishes one later, it sees the flag and invalidates the client
    // itself. Either way join() does not wait on a live connection.
    stop_ = true;
    {
        std::lock_guard lock(mutex_);
        if (client_) client_->connection()->invalidate();
    }
    thread_.join();
}

void TrackInfoService::run() {
    pthread_setname_np(pthread_self(), "kwplay-info");
    std::shared_ptr<KWMetaInfoClient> client;
    for (size_t i = 0; i < paths_.size() && !stop_; ++i) {
        std::optional<TrackInfo> info;
        kw::xpc::Object bookmark = paths_[i].empty() ? kw::xpc::Object() : bookmarkOf(paths_[i]);
        // Connects at the first track that has a bookmark, and again when the earlier connection
        // was invalidated, so one lost connection does not cost the remaining tracks their
        // information.
        if (bookmark && (!client || client->invalidated())) {
            client = KWMetaInfoClient::connect();
            std::lock_guard lock(mutex_);
            client_ = client;
            if (stop_ && client_) client_->connection()->invalidate();
        }
        if (bookmark && client && !stop_) {
            const KWMetaInfoResult result = client->fetchMetainfo(
                static_cast<CFDataRef>(bookmark.get()), kKWMetaInfoOptionAudioInfo | kKWMetaInfoOptionTagInfo, nullptr);
            if (result.answered && !result.error) {
                info.emplace();
                // The reply is a list of setter calls; the known selectors are copied into fields
                // and others are ignored.
                for (const auto& call : result.calls) {
                    const CFTypeRef value = call.value.get();
                    if (call.selector == "setTitle:")
                        info->title = utf8(value);
                    else if (call.selector == "setArtist:")
                        info->artist = utf8(value);
                    else if (call.selector == "setAlbumTitle:")
                        info->album = utf8(value);
                    else if (call.selector == "setFormatName:")
                        info->format = utf8(value);
                    else if (call.selector == "setSampleRate:")
                        info->sampleRate = number(value);
                    else if (call.selector == "setDuration:")
                        info->duration = number(value);
                }
            }
        }
        // Stored even when there is no information: answered without info is how a reader tells
        // "nothing known" from "not asked yet".
        std::lock_guard lock(mutex_);
        infos_[i] = std::move(info);
        answered_[i] = true;
    }
    std::lock_guard lock(mutex_);
    client_.reset();
}

bool TrackInfoService::answered(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < answered_.size() && answered_[index];
}

std::optional<TrackInfo> TrackInfoService::info(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < infos_.size() ? infos_[index] : std::nullopt;
}

std::optional<std::string> displayName(const std::optional<TrackInfo>& info) {
    if (!info || info->title.empty()) return std::nullopt;
    return info->artist.empty() ? info->title : info->artist + " \u2013 " + info->title;
}

std::string formatSummary(const std::optional<TrackInfo>& info, double length) {
    std::string out;
    if (info && !info->format.empty()) out = info->format;
    if (info && info->sampleRate > 0) {
        char rate[32];
        const double khz = info->sampleRate / 1000;
        // 48000 Hz prints as "48 kHz", 44100 Hz as "44.1 kHz".
        std::snprintf(rate, sizeof rate, khz == std::floor(khz) ? "%.0f kHz" : "%.1f kHz", khz);
        out += (out.empty() ? "" : " ") + std::string(rate);
    }
    // The caller's length comes first; the service's duration only fills in when that is zero or
    // negative.
    if (length <= 0 && info) length = info->duration;
    if (length > 0) out += (out.empty() ? "" : ", ") + Terminal::clock(length);
    return out;
}

}  // namespace kw::play
