/*
 * Interprets Response codes, checks tokens and builds object paths, purely from the arguments; the
 * path builders insert the token as given, so whoever needs a valid path must pass one that
 * valid_portal_token accepts.
 */
#include "portal/portal.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace sotto::portal {

PortalResponse portal_response(std::uint32_t code) {
    switch (code) {
        case 0: return PortalResponse::Success;
        case 1: return PortalResponse::Cancelled;
        default: return PortalResponse::Failed;
    }
}

bool valid_portal_token(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can
        // be.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    });
}

namespace {

// ":1.42" -> "1_42", as the portal spells a sender inside its object paths.
std::string sender_element(std::string_view sender) {
    // Only a leading colon is dropped, so a name without one works too.
    if (!sender.empty() && sender.front() == ':') sender.remove_prefix(1);
    std::string out(sender);
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

}  // namespace

std::string portal_request_path(std::string_view sender, std::string_view token) {
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender_element(sender), token);
}

std::string portal_session_path(std::string_view sender, std::string_view token) {
    return fmt::format("/org/freedesktop/portal/desktop/session/{}/{}", sender_element(sender), token);
}

}  // namespace sotto::portal
