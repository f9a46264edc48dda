// Transfers on libcurl: the library's network module.
#include <curl/curl.h>

#include "platform/audio/audiolib.h"
#include "platform/audio/net/transfer.h"

namespace kw::audio::net {

namespace {

// Codes not named here share the default: a 404 (failed by CURLOPT_FAILONERROR), a refused
// connection and a stopped transfer all become BASS_ERROR_FILEOPEN.
int errorFor(CURLcode code) {
    switch (code) {
    case CURLE_OK: return 0;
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

// libcurl keeps a raw pointer to this object for its callbacks, so it must stay at one address.
// The callbacks run inside run(), on its caller's thread.
class CurlTransfer final : public Transfer {
public:
    CurlTransfer(Receive header, Receive data, void* user) : header_(header), data_(data), user_(user) {}

    ~CurlTransfer() override {
        // The easy handle has to leave the multi handle before either is cleaned up. After an
        // open() that failed early, only what exists is released.
        if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
        if (multi_) curl_multi_cleanup(multi_);
        if (easy_) curl_easy_cleanup(easy_);
    }

    // Only prepares the transfer: nothing is sent until run(). On failure the handles stay for the
    // destructor.
    int open(const std::string& url, uint32_t connectTimeoutMs, int64_t from) {
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        if (!easy_ || !multi_) return BASS_ERROR_MEM;
        url_ = url;
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        // Only web protocols: a URL from outside must not reach files or other services.
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 8L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps libcurl from using signals for its timeouts, which would disturb a process with
        // several threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        // For libcurl 0 is not "no wait" but its own default timeout.
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs));
        curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
        // A reply without an HTTP status line is taken as plain body, and the download then looks
        // for the head in its first data.
        curl_easy_setopt(easy_, CURLOPT_HTTP09_ALLOWED, 1L);
        // libcurl does not copy the list, so it must outlive each transfer that uses it; one is
        // shared by all.
        static curl_slist* headers = curl_slist_append(nullptr, "Icy-MetaData: 1");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(
            easy_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
                auto* t = static_cast<CurlTransfer*>(u);
                return t->header_(p, s * n, t->user_);
            });
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(
            easy_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
                auto* t = static_cast<CurlTransfer*>(u);
                // Any count but s * n makes libcurl fail the transfer, which is how the download's
                // 0 after an abort ends it. This call may also block while the download's buffer
                // is full.
                return t->data_(p, s * n, t->user_);
            });
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        // A server that ignores the range fails the transfer rather than sending from the start.
        if (from > 0) curl_easy_setopt(easy_, CURLOPT_RESUME_FROM_LARGE, curl_off_t(from));
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return BASS_ERROR_MEM;
        added_ = true;
        return 0;
    }

    // Driven step by step so that a stop ends it at once, not at libcurl's next progress report.
    int run(const std::function<bool()>& stop) override {
        CURLcode code = CURLE_OK;
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            // Tested before stop(), so that a transfer that has just completed keeps its own
            // result.
            if (!running) break;
            if (stop()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Returns on socket activity, on wake() or after 250 ms, so stop() is asked regularly
            // even if the server is silent.
            curl_multi_poll(multi_, nullptr, 0, 250, nullptr);
        }
        int queued = 0;
        // The transfer's own result comes only through this queue. A stopped transfer has no such
        // message and keeps the code set above.
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        return errorFor(code);
    }

    // curl_multi_wakeup may be called from another thread while run() is polling.
    void wake() override { curl_multi_wakeup(multi_); }

    // Gives 0 while no status has been received.
    long responseCode() override {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

private:
    Receive header_, data_;
    void* user_;
    std::string url_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    bool added_ = false;
};

// Filled by position: the entries must keep the order of the members of NetCalls.
const NetCalls kCalls = {
    NetCalls::kAbi,
    [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; },
    [](const std::string& url, uint32_t connectTimeoutMs, int64_t from, Transfer::Receive header,
       Transfer::Receive data, void* user, int* error) -> std::unique_ptr<Transfer> {
        auto transfer = std::make_unique<CurlTransfer>(header, data, user);
        if (int err = transfer->open(url, connectTimeoutMs, from)) {
            *error = err;
            return nullptr;
        }
        return transfer;
    },
};

}  // namespace

}  // namespace kw::audio::net

// C linkage keeps the name unmangled, so that the loader can find the table by it.
extern "C" __attribute__((visibility("default"))) const void* kw_audio_net_calls() { return &kw::audio::net::kCalls; }
