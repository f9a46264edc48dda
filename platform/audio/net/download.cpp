#include "platform/audio/net/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/audio/audiolib.h"

namespace kw::audio::net {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

std::string headerValue(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return {};
    size_t at = line.find_first_not_of(" \t", colon + 1);
    return at == std::string::npos ? std::string() : line.substr(at);
}

int errorFor(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return BASS_ERROR_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return BASS_ERROR_SSL;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return BASS_ERROR_ILLPARAM;
    default: return BASS_ERROR_FILEOPEN;
    }
}

}  // namespace

Download::~Download() {
    abort();
    if (thread_.joinable()) thread_.join();
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::unique_ptr<Download> Download::start(const std::string& url, const DownloadOptions& options, DataProc data,
                                          bool passHeaders, MetaProc meta, int* error) {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!initialised) {
        *error = BASS_ERROR_UNKNOWN;
        return nullptr;
    }
    std::unique_ptr<Download> d(new Download);
    d->options_ = options;
    d->dataProc_ = std::move(data);
    d->metaProc_ = std::move(meta);
    d->passHeaders_ = passHeaders;
    d->url_ = url;
    CURL* curl = curl_easy_init();
    if (!curl) {
        *error = BASS_ERROR_MEM;
        return nullptr;
    }
    d->curl_ = curl;
    curl_easy_setopt(curl, CURLOPT_URL, d->url_.c_str());
    // Only web protocols: a URL from outside must not reach files or other services.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 8L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, 1L);
    static curl_slist* headers = curl_slist_append(nullptr, "Icy-MetaData: 1");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        return static_cast<Download*>(u)->onHeader(p, s * n);
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        return static_cast<Download*>(u)->onData(p, s * n);
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, d.get());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Download*>(u)->onProgress();
    });
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, d.get());

    d->lastDataMs_ = nowMs();
    d->thread_ = std::thread([p = d.get()] { p->run(); });
    // Waits for the headers and the first audio, at most the connection timeout once connected:
    // a server that accepts and then says nothing must not hold the caller.
    std::unique_lock lock(d->mutex_);
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * options.connectTimeoutMs);
    if (!d->changed_.wait_until(lock, limit, [&] { return d->started_ || d->done_; })) {
        lock.unlock();
        *error = BASS_ERROR_TIMEOUT;
        return nullptr;  // the destructor aborts the transfer
    }
    if (!d->started_) {
        *error = d->error_ ? d->error_ : BASS_ERROR_FILEOPEN;
        lock.unlock();
        return nullptr;
    }
    return d;
}

void Download::run() {
    CURLcode code = curl_easy_perform(static_cast<CURL*>(curl_));
    {
        std::lock_guard lock(mutex_);
        if (code != CURLE_OK && !error_) error_ = errorFor(code);
        done_ = true;
    }
    changed_.notify_all();
    if (dataProc_) dataProc_(nullptr, 0);
}

size_t Download::onHeader(const char* data, size_t size) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/") || line.starts_with("ICY ")) {
        // A new response (after a redirect, or the final one): its headers replace the last.
        headerLines_.clear();
        icy_ = line.starts_with("ICY ");
        size_ = -1;
        metaInterval_ = 0;
    }
    if (!line.empty()) {
        headerLines_.push_back(line);
        if (startsWithNoCase(line, "icy-metaint:")) metaInterval_ = size_t(std::strtoull(headerValue(line).c_str(), nullptr, 10));
        if (startsWithNoCase(line, "content-length:")) size_ = std::strtoll(headerValue(line).c_str(), nullptr, 10);
        return size;
    }
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) return size;  // followed
    headerTags_.clear();
    for (const auto& l : headerLines_) headerTags_.insert(headerTags_.end(), l.c_str(), l.c_str() + l.size() + 1);
    headerTags_.push_back('\0');
    if (metaInterval_) size_ = -1;  // the body mixes audio and titles
    untilMeta_ = metaInterval_;
    headersDone_ = true;
    if (passHeaders_ && dataProc_ && status < 400) dataProc_(headerTags_.data(), 0);
    return size;
}

size_t Download::onData(const char* data, size_t size) {
    if (!headersDone_) {
        // A server that answers "ICY 200 OK" is taken for one without a status line, so its
        // header block arrives here.
        const size_t total = size;
        rawHead_.append(data, size);
        if (rawHead_.size() >= 4 && !rawHead_.starts_with("ICY ")) return 0;  // not a response we know
        size_t end = rawHead_.find("\r\n\r\n");
        if (end == std::string::npos) return rawHead_.size() > 65536 ? 0 : total;
        for (size_t at = 0; at <= end;) {
            size_t eol = rawHead_.find("\r\n", at);
            onHeader(rawHead_.data() + at, eol - at + 2);
            at = eol + 2;
        }
        onHeader("\r\n", 2);
        std::string rest = rawHead_.substr(end + 4);
        rawHead_.clear();
        if (!rest.empty() && onData(rest.data(), rest.size()) != rest.size()) return 0;
        return total;
    }
    {
        std::lock_guard lock(mutex_);
        if (aborted_) return 0;
    }
    const size_t total = size;
    downloaded_ += int64_t(size);
    if (dataProc_) dataProc_(data, size);
    while (size > 0) {
        if (metaLeft_ > 0) {
            size_t n = std::min(size, size_t(metaLeft_));
            metaBlock_.append(data, n);
            metaLeft_ -= int(n);
            data += n, size -= n;
            if (metaLeft_ == 0) {
                metaLeft_ = -1;
                untilMeta_ = metaInterval_;
                std::string text(metaBlock_.c_str());  // drops the NUL padding
                {
                    std::lock_guard lock(mutex_);
                    metas_.push_back(std::move(text));
                }
                if (metaProc_) metaProc_();
            }
            continue;
        }
        if (metaInterval_ && untilMeta_ == 0) {
            // The length byte of a title block, in units of 16 bytes; 0 means "no change".
            metaLeft_ = int(uint8_t(*data)) * 16;
            metaBlock_.clear();
            data++, size--;
            if (metaLeft_ == 0) {
                metaLeft_ = -1;
                untilMeta_ = metaInterval_;
            }
            continue;
        }
        size_t n = metaInterval_ ? std::min(size, untilMeta_) : size;
        pushAudio(data, n);
        if (metaInterval_) untilMeta_ -= n;
        data += n, size -= n;
    }
    std::lock_guard lock(mutex_);
    lastDataMs_ = nowMs();
    return aborted_ ? 0 : total;
}

void Download::pushAudio(const char* data, size_t size) {
    std::unique_lock lock(mutex_);
    while (size > 0 && !aborted_) {
        // A full buffer holds the transfer back until the reader catches up.
        changed_.wait(lock, [&] { return aborted_ || buffer_.size() < options_.bufferBytes; });
        if (aborted_) return;
        size_t n = std::min(size, options_.bufferBytes - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + n);
        data += n, size -= n;
        started_ = true;
        changed_.notify_all();
    }
}

int Download::onProgress() {
    std::lock_guard lock(mutex_);
    if (aborted_) return 1;
    // A server that stops sending ends the transfer after the read timeout.
    if (options_.readTimeoutMs && nowMs() - lastDataMs_ > int64_t(options_.readTimeoutMs)) {
        error_ = BASS_ERROR_TIMEOUT;
        return 1;
    }
    return 0;
}

size_t Download::read(uint8_t* out, size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || done_ || !buffer_.empty(); });
    size_t n = std::min(size, buffer_.size());
    std::copy(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(n), out);
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(n));
    consumed_ += int64_t(n);
    changed_.notify_all();
    return n;
}

void Download::abort() {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
    }
    changed_.notify_all();
}

int64_t Download::consumed() const {
    std::lock_guard lock(mutex_);
    return consumed_;
}

bool Download::buffered(size_t bytes) const {
    std::lock_guard lock(mutex_);
    return done_ || aborted_ || buffer_.size() >= bytes;
}

bool Download::finished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

const char* Download::meta(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < metas_.size() ? metas_[index].c_str() : nullptr;
}

bool Download::dry() const {
    std::lock_guard lock(mutex_);
    return buffer_.empty() && !done_ && !aborted_;
}

}  // namespace kw::audio::net
