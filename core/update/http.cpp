/*
 * Runs the updater's GET requests through libcurl's multi interface. check_url admits only https,
 * or plain http to a loopback host with a port. get then sets up one easy handle and drives it in
 * a polling loop, while three callbacks share a Transfer record: the header callback notes when
 * the final response head has arrived, the progress callback ends a request whose head is late,
 * and the body callback hands each chunk to the caller's sink. fetch builds on get, collecting the
 * body under a size cap.
 */
#include "core/update/http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"

namespace ombrafell_core::update {
namespace {

using Clock = std::chrono::steady_clock;

// The transfer loop waits at most this long for the socket, so the head limit is checked
// about ten times a second.
constexpr int poll_interval_ms = 100;

void global_init() {
    static std::once_flag once;
    // call_once makes the first check_url, from any thread, do the library's global setup once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Whether the part is present in the parsed address, and its text.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    // curl reports an absent part as an error code, which becomes none; a present part is copied
    // out and curl's allocation freed.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out = text ? text : "";
    curl_free(text);
    return out;
}

// The state one transfer's callbacks share.
struct Transfer {
    // Both are references: the record lives on get's stack and must not outlive the settings or
    // the sink.
    const ClientSettings& settings;
    const Sink& sink;
    CURL* easy = nullptr;
    // Reset for each redirect step and interim head, so the head limit counts per request.
    Clock::time_point request_start = Clock::now();
    bool head_done = false;
    bool location_seen = false;
    std::optional<UpdateError> stop;  // why a callback ended the transfer
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        // Only the text is lowered, so the prefix must be given in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, n);
    if (starts_with_nocase(line, "location:")) t.location_seen = true;
    // Only the blank line that ends a head goes on; every other line is accepted as handled.
    if (line != "\r\n" && line != "\n") return n;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim head, or a redirect that is followed: another head is still to come, and the
    // wait for it starts now.
    const bool another = code < 200 || (code >= 300 && code < 400 && t.location_seen);
    // Cleared so that the next head's Location is judged on its own.
    t.location_seen = false;
    // A 100 head, or a 302 with a Location, restarts the clock; a 302 without one, a 200 or a 404
    // ends the wait.
    if (another) {
        t.request_start = Clock::now();
    } else {
        t.head_done = true;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        auto status = t.sink(std::string_view(data, n));
        if (!status) {
            // Returning 0 instead of n makes curl abort with a write error; `stop` keeps the
            // sink's own error, which get reports first.
            t.stop = std::move(status).error();
            return 0;
        }
    } catch (const std::exception& e) {
        t.stop = UpdateError(Io{e.what()});
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.head_done && Clock::now() - t.request_start >= t.settings.head_timeout) {
        t.stop = UpdateError(Network{fmt::format("the server sent no response within {}",
                                                 error::limit_text(t.settings.head_timeout))});
        // A nonzero return aborts the transfer.
        return 1;
    }
    return 0;
}

UpdateError refused(std::string_view address) {
    return NotGenuine{fmt::format("not an HTTPS address: {}", address)};
}

}  // namespace

Result<Scheme> check_url(std::string_view address) {
    const bool https = address.starts_with("https://");
    const bool loopback = address.starts_with("http://127.0.0.1:") || address.starts_with("http://localhost:");
    if (!https && !loopback) return refused(address);
    // An embedded NUL would cut the C string handed to curl, so curl would see a shorter address
    // than the one checked.
    if (address.find('\0') != std::string_view::npos) return refused(address);
    global_init();

    // The leading text alone says little: "http://127.0.0.1:1@elsewhere/" names another host.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return UpdateError(Network{"out of memory"});
    const std::string text(address);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return refused(address);
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (https) {
        // The parse must agree with the prefix, or the address is refused.
        if (scheme != "https") return refused(address);
        return Scheme::https;
    }
    const auto host = url_part(url.get(), CURLUPART_HOST);
    const auto port = url_part(url.get(), CURLUPART_PORT);
    // The parsed host, not the prefix, must be a loopback name, with a port present and no user,
    // password or options parts.
    if (scheme != "http" || !(host == "127.0.0.1" || host == "localhost") || !port || port->empty() ||
        url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
        url_part(url.get(), CURLUPART_OPTIONS)) {
        return refused(address);
    }
    return Scheme::loopback_http;
}

Status get(const Client& client, std::string_view address, const Sink& sink) {
    // Every request is checked here too, not only by callers.
    const Scheme scheme = OMB_TRY(check_url(address));
    const ClientSettings& s = client.settings;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return UpdateError(Network{"could not start the HTTP client"});
    CURL* e = easy.get();
    // The callbacks reach this record through the pointers set below.
    Transfer t{s, sink, e};
    char error_text[CURL_ERROR_SIZE] = {};
    // The request goes to exactly the text that was checked.
    const std::string url(address);

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // The first request may use only the scheme that was checked, while redirects (below) may go
    // only to https, even from loopback http.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, scheme == Scheme::https ? "https" : "http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.max_redirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // Value 2 requires the certificate to name the host.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!s.ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file.c_str());
        // Clearing CAPATH leaves the given file as the only trust source.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(s.stall_bytes_per_second));
    // curl aborts when the rate stays below the byte limit for that many seconds; the "Operation
    // too slow" case below recognizes this.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_time.count()));
    // Progress reports are needed, since the head limit is enforced in on_progress.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    // An HTTP status of 400 or more fails the transfer instead of passing its body to the sink.
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    // The bytes hashed and verified are the bytes served.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "ombrafell-app/" OMBRAFELL_VERSION);

    curl_multi_add_handle(multi.get(), e);
    int running = 1;
    CURLcode result = CURLE_OK;
    std::string multi_failure;
    while (running) {
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        // The poll waits at most 100 ms, so on_progress runs regularly even when no data arrives.
        if (mc == CURLM_OK && running) mc = curl_multi_poll(multi.get(), nullptr, 0, poll_interval_ms, nullptr);
        if (mc != CURLM_OK) {
            multi_failure = curl_multi_strerror(mc);
            break;
        }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        // The one handle's final result arrives in its DONE message.
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), e);

    // Precedence: a callback's reason first, then a multi-interface failure, then curl's own
    // result.
    if (t.stop) return std::move(*t.stop);
    if (!multi_failure.empty()) return UpdateError(Network{multi_failure});
    if (result == CURLE_OK) return {};
    // curl's error buffer is more specific than the generic text for the code.
    const std::string_view text = error_text[0] ? std::string_view(error_text) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT && text.starts_with("Operation too slow")) {
        return UpdateError(Network{fmt::format("the server stopped sending (less than {} bytes per second for {})",
                                               s.stall_bytes_per_second, error::limit_text(s.stall_time))});
    }
    return UpdateError(Network{std::string(text)});
}

Result<std::string> fetch(const Client& client, std::string_view address, std::size_t limit) {
    std::string body;
    OMB_TRY(get(client, address, [&](std::string_view chunk) -> Status {
        // The check uses ">=" so the body stays below the limit: with a limit of 1,024, a body of
        // 1,023 bytes passes and one of 1,024 fails, hence "limit - 1" in the text.
        if (body.size() + chunk.size() >= limit) {
            return UpdateError(Network{fmt::format("the answer from {} is too large (at most {} bytes are read)",
                                                   address, limit - 1)});
        }
        body.append(chunk);
        return {};
    }));
    return body;
}

}  // namespace ombrafell_core::update
