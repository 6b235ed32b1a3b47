#pragma once
// One HTTP exchange with the hub through libcurl, redirects followed by hand so
// that the token goes to the hub's own origin only (a CDN never sees it).
// Internal to the hub module.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sotto::hub::detail {

struct HttpRequest {
    std::string url;
    bool head = false;
    // Sent as "Authorization: Bearer ..." to URLs of the same scheme, host and port
    // as `origin` only.
    const std::string* token = nullptr;
    std::string origin;
    // Whole exchange (metadata requests); zero for none.
    std::chrono::milliseconds total_timeout{0};
    // Longest wait for the connection, and with no byte arriving (transfers).
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds stall_timeout{0};
    std::optional<std::uint64_t> range_from;
    // Follow only redirects to a relative location (the hub's own paths); an
    // absolute one ends the exchange with the redirect as the answer.
    bool relative_redirects_only = false;
    // Called once the headers of a final 2xx answer are in; false aborts.
    std::function<bool(long status, const std::map<std::string, std::string>& headers)> on_headers;
    // Body bytes of a 2xx answer; false aborts (the caller keeps the reason).
    std::function<bool(std::string_view bytes)> on_body;
    // Called on every curl progress tick; false aborts (cancellation).
    std::function<bool()> keep_going;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; last answer only
    std::string url;                             // where the last answer came from
    std::string location;                        // absolute Location of a redirect answer
};

enum class HttpFailure {
    none,
    network,  // no answer: connection, DNS, TLS, cut off, timed out, stalled
    aborted,  // a callback said stop
};

struct HttpOutcome {
    HttpFailure failure = HttpFailure::none;
    std::string error;  // curl's text (never holds the token: headers are not echoed)
    HttpResponse response;
};

HttpOutcome perform(const HttpRequest& request);

// `location` against `base`; empty when it cannot be parsed.
std::string resolve_url(const std::string& base, const std::string& location);
// "scheme://host:port" of a URL (port made explicit); empty when it cannot be parsed.
std::string url_origin(const std::string& url);
// Percent-encodes everything but unreserved characters (and '/' when keep_slash).
std::string url_escape(std::string_view text, bool keep_slash);

}  // namespace sotto::hub::detail
