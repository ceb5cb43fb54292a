/*
 * Sends one JSON request over HTTPS and returns the parsed reply, with the caller able to cancel
 * at any moment. AnthropicClient::create builds the shared HttpsClient from the limits and address
 * of that moment; messages then borrows a multi handle from its pool, drives the transfer in a
 * loop that also watches the cancel descriptor, and sorts the outcome into cancelled, too large,
 * transport failure, refused status or parsed reply. Concurrent requests share the pool and the
 * share handle, each behind its own mutexes, while everything else about a request lives on the
 * stack of messages.
 */
#include "ai/messages_api/client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "ai/messages_api/key_source.hpp"
#include "error.hpp"
#include "support/text.hpp"

namespace tracklume::anthropic {

ClientLimits& client_limits() {
    static ClientLimits limits;
    return limits;
}

std::string messages_base_url() {
    std::string base = "https://api.anthropic.com";
    if (const char* v = std::getenv("TRACKLUME_ANTHROPIC_BASE_URL");
        v != nullptr && *v != '\0' && support::is_valid_utf8(v)) {
        base = v;
    }
    // create appends a path that begins with "/", so trailing slashes are removed to avoid
    // doubling it.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

// One libcurl set-up shared by every copy of a client: name lookups and TLS sessions are
// shared through a share handle; connections live in multi handles that go back to a small
// pool after each request, so the next request reuses an open connection. A multi handle
// is used by one request at a time.
class HttpsClient {
  public:
    HttpsClient(std::string url, long timeout_ms, size_t max_body)
        : url_(std::move(url)), timeout_ms_(timeout_ms), max_body_(max_body) {
        share_ = curl_share_init();
        if (share_ == nullptr) {
            throw AppError::http("could not create the HTTPS client");
        }
        // The lock callbacks are installed before any data is shared. They receive `this`, so the
        // object has to stay at one address, which the deleted copy operations help to ensure.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpsClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpsClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;
    ~HttpsClient() {
        // Idle multi handles still own open connections; they are closed before the share handle
        // is released.
        for (CURLM* m : idle_) {
            curl_multi_cleanup(m);
        }
        curl_share_cleanup(share_);
    }

    const std::string& url() const { return url_; }
    long timeout_ms() const { return timeout_ms_; }
    size_t max_body() const { return max_body_; }
    CURLSH* share() const { return share_; }

    CURLM* take() {
        {
            // The lock covers only the pool, not the creation of a new handle. The handle returned
            // last is taken first.
            std::lock_guard lock(pool_mu_);
            if (!idle_.empty()) {
                CURLM* m = idle_.back();
                idle_.pop_back();
                return m;
            }
        }
        CURLM* m = curl_multi_init();
        if (m == nullptr) {
            throw AppError::http("could not create an HTTPS transfer");
        }
        return m;
    }
    void give_back(CURLM* m) {
        std::lock_guard lock(pool_mu_);
        // With four handles already idle, a fifth is closed along with its connections, which
        // bounds what stays open after a burst of parallel requests.
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(m);
            return;
        }
        curl_multi_cleanup(m);
    }

  private:
    static constexpr size_t kMaxIdle = 4;
    // Each kind of shared data has its own mutex, so a name lookup does not hold up TLS session
    // access. The access mode is ignored: readers exclude each other too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<HttpsClient*>(self)->share_mu_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<HttpsClient*>(self)->share_mu_[data].unlock();
    }

    std::string url_;
    long timeout_ms_;
    size_t max_body_;
    CURLSH* share_ = nullptr;
    std::mutex share_mu_[CURL_LOCK_DATA_LAST];
    std::mutex pool_mu_;
    std::vector<CURLM*> idle_;
};

AnthropicClient AnthropicClient::create() {
    // A static initialiser runs once even with concurrent callers. Its result is kept, so after a
    // failed set-up each later create throws the same error.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        throw AppError::http(curl_easy_strerror(global));
    }
    AnthropicClient c;
    c.http_ =
        std::make_shared<HttpsClient>(messages_base_url() + "/v1/messages",
                                      static_cast<long>(client_limits().request_timeout.count()),
                                      client_limits().max_response_bytes);
    c.api_key_ = env_key();
    return c;
}

namespace {

struct Body {
    std::string data;
    size_t max = 0;
    bool too_large = false;
};

// Returning fewer bytes than offered makes libcurl stop. The limit is inclusive: with max 10 and 8
// bytes held, 2 more are stored but 3 are refused. The flag lets messages tell this case from
// other write errors.
size_t on_data(char* ptr, size_t size, size_t n, void* userdata) {
    auto* body = static_cast<Body*>(userdata);
    const size_t len = size * n;
    if (body->data.size() + len > body->max) {
        body->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    body->data.append(ptr, len);
    return len;
}

// A header value may hold visible characters, blanks and tabs only.
bool valid_header_value(std::string_view v) {
    // The unsigned type matters: bytes from 0x80 up would be negative as signed char and be
    // rejected. Refusing CR and LF keeps a key from adding header lines of its own.
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// libcurl does not copy the header list, so it is freed only after the easy handle that refers to
// it.
struct EasyHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        if (h != nullptr) {
            curl_easy_cleanup(h);
        }
        curl_slist_free_all(headers);
    }
};

// Takes a multi handle from the pool; a handle that carried a failed or abandoned transfer
// is closed rather than pooled.
struct PooledMulti {
    HttpsClient& client;
    CURLM* m;
    CURL* attached = nullptr;
    // Stays false until a transfer has run to its end, so each exception thrown before that closes
    // the multi handle.
    bool reusable = false;
    explicit PooledMulti(HttpsClient& c) : client(c), m(c.take()) {}
    ~PooledMulti() {
        // The easy handle is detached first, so a pooled multi handle never keeps a pointer to a
        // finished request.
        if (attached != nullptr) {
            curl_multi_remove_handle(m, attached);
        }
        if (reusable) {
            client.give_back(m);
        } else {
            curl_multi_cleanup(m);
        }
    }
};

std::string transport_error(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    if (errbuf[0] != '\0') {
        text += ": ";
        text += errbuf;
    }
    return text;
}

}  // namespace

MessagesResponse AnthropicClient::messages(const json::Json& body,
                                           const Notifier::Wait* cancel) const {
    // An empty key (cleared in Settings, or an empty ANTHROPIC_API_KEY) is no key: the
    // service would only refuse it.
    if (!has_key()) {
        throw AppError::anthropic("ANTHROPIC_API_KEY not set. Add it in Settings.");
    }
    if (!http_) {
        throw AppError::http("the HTTPS client was not created");
    }
    if (!valid_header_value(*api_key_)) {
        throw AppError::http("builder error: the API key is not a valid HTTP header value");
    }
    const std::string payload = json::dump(body);

    EasyHandle easy;
    if (easy.h == nullptr) {
        throw AppError::http("could not create an HTTPS transfer");
    }
    const std::string key_header = "x-api-key: " + *api_key_;
    // "Expect:" without a value removes that header, so libcurl does not hold back a larger body
    // to wait for an interim reply.
    for (const char* h :
         {"anthropic-version: 2023-06-01", "content-type: application/json", "Expect:"}) {
        easy.headers = curl_slist_append(easy.headers, h);
    }
    easy.headers = curl_slist_append(easy.headers, key_header.c_str());
    if (easy.headers == nullptr) {
        throw AppError::http("out of memory");
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    Body reply{{}, http_->max_body(), false};
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, http_->url().c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes, so `payload` must outlive the
    // transfer. The explicit size means the body need not end at a null byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, http_->timeout_ms());
    // Keeps libcurl from using signals, which would affect the whole process when requests run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SHARE, http_->share());

    // Declared after `easy` and therefore destroyed before it: on an exception the easy handle
    // leaves the multi handle while both still exist.
    PooledMulti multi(*http_);
    if (curl_multi_add_handle(multi.m, h) != CURLM_OK) {
        throw AppError::http("could not start the HTTPS transfer");
    }
    multi.attached = h;

    CURLcode result = CURLE_OK;
    for (;;) {
        if (cancel != nullptr && cancel->woken()) {
            throw RequestCancelled{};
        }
        int running = 0;
        // This does what is possible without blocking. No running transfer means it has ended,
        // well or badly; the message queue below says which.
        CURLMcode mc = curl_multi_perform(multi.m, &running);
        if (mc != CURLM_OK) {
            throw AppError::http(curl_multi_strerror(mc));
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.m, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                    result = msg->data.result;
                }
            }
            break;
        }
        curl_waitfd extra{};
        unsigned extra_count = 0;
        if (cancel != nullptr) {
            extra.fd = cancel->fd();
            extra.events = CURL_WAIT_POLLIN;
            extra_count = 1;
        }
        // Sleeps until a socket of the transfer or the cancel descriptor is ready, for one second
        // at most, after which the loop checks again.
        mc = curl_multi_poll(multi.m, extra_count != 0 ? &extra : nullptr, extra_count, 1000,
                             nullptr);
        if (mc != CURLM_OK) {
            throw AppError::http(curl_multi_strerror(mc));
        }
        if (extra_count != 0 && extra.revents != 0) {
            throw RequestCancelled{};
        }
    }
    // A cancel that came together with the end of the transfer wins.
    if (cancel != nullptr && cancel->woken()) {
        throw RequestCancelled{};
    }
    // Tested before `result`, because the refusal in on_data also surfaces as a write error and
    // would otherwise be reported as a general transport failure.
    if (reply.too_large) {
        throw AppError::http("error reading a response body larger than " +
                             std::to_string(http_->max_body() >> 20) + " MiB");
    }
    if (result != CURLE_OK) {
        throw AppError::http(transport_error(result, errbuf));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The exchange is complete at this point, whatever the status, so even a 401 reply returns the
    // multi handle and its connection to the pool.
    curl_multi_remove_handle(multi.m, h);
    multi.attached = nullptr;
    multi.reusable = true;

    if (status < 200 || status > 299) {
        // An error body may be in any encoding, so it is made valid UTF-8 before it joins the
        // message.
        throw AppError::anthropic(status_line(status) + ": " + support::lossy_utf8(reply.data));
    }
    return parse_messages_response(reply.data);
}

}  // namespace tracklume::anthropic
