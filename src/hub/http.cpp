/*
 * Runs one HTTP request through libcurl and follows its redirects in a loop of its own. perform()
 * calls perform_once() for each hop, which sets up a fresh curl handle and a Transfer that the
 * header, write and progress callbacks share through their user pointer. The callbacks stop a
 * transfer by returning a value curl treats as an error, and note the reason in the Transfer, from
 * which perform_once() then tells an abort from a stall or a network fault. An HTTP error status
 * is no failure here: the caller has to look at the status itself.
 */
#include "hub/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace sotto::hub::detail {

namespace {

// Ends a redirect loop, which would otherwise keep perform() busy for ever.
constexpr int kMaxRedirects = 10;

// Several threads may make their first request at once; call_once lets one of them initialise
// libcurl while the others wait.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;

    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        // An absent part gives an empty string, the same as a failure. On success curl allocates
        // the text, so it is copied and handed back with curl_free.
        if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
        std::string out(text);
        curl_free(text);
        return out;
    }
};

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A location with neither scheme nor host: one of the hub's own paths.
bool is_relative(std::string_view location) {
    // "//host/x" names another host although it has no scheme, so it is not relative.
    if (location.starts_with("//")) return false;
    const auto colon = location.find(':');
    const auto slash = location.find('/');
    return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

std::string trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// State of one request, shared with curl's callbacks.
struct Transfer {
    const HttpRequest* request = nullptr;
    long status = 0;
    std::map<std::string, std::string> headers;
    bool headers_done = false;
    // curl itself reports a callback's stop as a plain transfer error; these two flags keep the
    // cause apart for perform_once().
    bool aborted = false;
    bool stalled = false;
    // No byte count is negative, so the first progress tick counts as a change and starts the
    // stall clock.
    curl_off_t last_bytes = -1;
    std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();

    bool wanted_body() const { return status >= 200 && status < 300; }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a 100 Continue, say): its own headers only.
        t.headers.clear();
        t.headers_done = false;
        const auto space = line.find(' ');
        // The three characters after the first blank: "HTTP/1.1 302 Found" and "HTTP/2 302" both
        // give 302. A line without a blank gives 0, which is no 2xx and so wants no body.
        t.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // The blank line that ends an interim 1xx block; on_headers must wait for the real answer.
        if (t.status >= 100 && t.status < 200) return n;
        t.headers_done = true;
        // The blank line comes before the first body byte, so on_headers can prepare the output
        // file before on_body runs. Returning 0 for a line that is not empty makes curl give up.
        if (t.wanted_body() && t.request->on_headers && !t.request->on_headers(t.status, t.headers)) {
            t.aborted = true;
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A header sent twice keeps its last value.
    t.headers[name] = trim(line.substr(colon + 1));
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Claims the bytes as consumed, since a smaller count would make curl fail the transfer and
    // hide the status from the caller.
    if (!t.wanted_body() || !t.request->on_body) return n;  // a redirect's or an error's page
    if (!t.request->on_body(std::string_view(data, n))) {
        t.aborted = true;
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    // Asked before the stall test, so a cancelled transfer that has also stalled is reported as
    // aborted.
    if (t.request->keep_going && !t.request->keep_going()) {
        t.aborted = true;
        return 1;
    }
    if (t.request->stall_timeout.count() > 0) {
        const auto clock = std::chrono::steady_clock::now();
        // Compares the downloaded total with that of the last tick, so a slow transfer may go on
        // as long as bytes arrive. With a timeout of 10000 ms, ten seconds without a new byte end
        // it.
        if (now != t.last_bytes) {
            t.last_bytes = now;
            t.last_change = clock;
        } else if (clock - t.last_change >= t.request->stall_timeout) {
            t.stalled = true;
            return 1;
        }
    }
    return 0;
}

struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    // curl does not copy the header list, so it has to live until the transfer is over; keeping it
    // beside the handle ensures that on every return path.
    ~Easy() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
    }
    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
};

HttpOutcome perform_once(const HttpRequest& request, const std::string& url) {
    HttpOutcome out;
    out.response.url = url;
    Easy easy;
    if (easy.handle == nullptr) {
        out.failure = HttpFailure::network;
        out.error = "could not start an HTTP request";
        return out;
    }
    Transfer t;
    t.request = &request;
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which does not go with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Each redirect has to come back to perform(), where the next URL's origin decides anew about
    // the token.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Redirect targets pass through here as well, so a location with another scheme, such as file,
    // is refused.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "sotto-hub/1");
    if (request.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (request.total_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // Sizes and checksums are those of the bytes as stored: no compression.
    easy.headers = curl_slist_append(easy.headers, "Accept-Encoding: identity");
    // Compared for the URL of this hop and not for the one first asked for, so the header is
    // dropped as soon as a redirect leaves the origin.
    if (request.token != nullptr && !request.token->empty() && url_origin(url) == request.origin) {
        const std::string auth = "Authorization: Bearer " + *request.token;
        easy.headers = curl_slist_append(easy.headers, auth.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    if (request.range_from) {
        // An open-ended range: 500 becomes "500-", everything from byte 500 on.
        const std::string range = fmt::format("{}-", *request.range_from);
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress is off by default in curl; without this line on_progress would not run, and neither
    // cancelling nor the stall limit would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(h);
    // Filled in before the failure checks, so the caller gets the status and headers of a broken
    // transfer too.
    out.response.status = t.status;
    out.response.headers = std::move(t.headers);
    // The flags are tested before the curl code, because a stopped transfer also ends with code
    // other than CURLE_OK.
    if (t.aborted) {
        out.failure = HttpFailure::aborted;
        return out;
    }
    if (t.stalled) {
        out.failure = HttpFailure::network;
        out.error = fmt::format("no data from {} for {} s", url_origin(url), request.stall_timeout.count() / 1000);
        return out;
    }
    if (code != CURLE_OK) {
        out.failure = HttpFailure::network;
        // The buffer holds the more detailed text but may stay empty, in which case curl's general
        // text for the code is used.
        out.error = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
        return out;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.response.status = status;
    return out;
}

}  // namespace

std::string resolve_url(const std::string& base, const std::string& location) {
    CurlUrl u;
    if (curl_url_set(u.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
    // Setting a URL on a handle that already has one resolves it against the first: base ".../a/b"
    // with "c" gives ".../a/c", while an absolute location replaces the base.
    if (curl_url_set(u.handle, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
    return u.get(CURLUPART_URL);
}

std::string url_origin(const std::string& url) {
    CurlUrl u;
    if (curl_url_set(u.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string scheme = u.get(CURLUPART_SCHEME);
    std::string host = u.get(CURLUPART_HOST);
    // Asks for the scheme's default port when the URL names none, so that https with and without
    // ":443" compare as equal.
    const std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) return {};
    auto lower = [](std::string& s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    };
    lower(scheme);
    lower(host);
    return scheme + "://" + host + ":" + port;
}

std::string url_escape(std::string_view text, bool keep_slash) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += c;
        } else {
            // Works on the unsigned byte: a blank becomes %20, and each byte of a UTF-8 letter is
            // encoded separately. Without keep_slash, "refs/pr/1" becomes "refs%2Fpr%2F1", a
            // single path segment.
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

HttpOutcome perform(const HttpRequest& request) {
    global_init();
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        HttpOutcome out = perform_once(request, url);
        if (out.failure != HttpFailure::none || !is_redirect(out.response.status)) return out;
        const auto location = out.response.headers.find("location");
        // A redirect without a target is handed back as the final answer, with response.location
        // left empty.
        if (location == out.response.headers.end() || location->second.empty()) return out;
        const std::string next = resolve_url(url, location->second);
        if (next.empty()) {
            out.failure = HttpFailure::network;
            out.error = "the hub redirected to an address that cannot be read";
            return out;
        }
        // Set before the return below, so a caller that stops at an absolute redirect finds out
        // where it leads.
        out.response.location = next;
        if (request.relative_redirects_only && !is_relative(location->second)) return out;
        if (hop + 1 >= kMaxRedirects) {
            out.failure = HttpFailure::network;
            out.error = fmt::format("more than {} redirects", kMaxRedirects);
            return out;
        }
        url = next;
    }
}

}  // namespace sotto::hub::detail
