/*
 * Decides from the configured strings alone whether a local server is wanted, and for which
 * address; no connection is tried.
 */
#include "bundled_server/bundled_server.hpp"

#include "net/ws_client.hpp"

namespace sotto {

std::optional<LoopbackAddress> bundled_server_address(const std::string& backend, const std::string& effective_url,
                                                      const std::string& builtin_url) {
    // The URLs are compared as text, so another spelling of the same endpoint yields no address.
    if (backend != "selfhost" || effective_url != builtin_url) return std::nullopt;
    Result<net::WsUrl> parsed = net::parse_ws_url(builtin_url);
    if (!parsed || parsed->tls) return std::nullopt;
    const std::string& host = parsed->host;
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") return std::nullopt;
    return LoopbackAddress{host, parsed->port};
}

}  // namespace sotto
