#pragma once
// What every client of the xdg desktop portal decides without talking to D-Bus:
// what a request's response code means, and the object paths the portal will use
// for a request and a session. Platform-neutral, no Qt.

#include <cstdint>
#include <string>
#include <string_view>

namespace sotto::portal {

// A request's Response code: 0 success, 1 the user cancelled, anything else a
// failure the portal or the desktop had.
enum class PortalResponse { Success, Cancelled, Failed };
PortalResponse portal_response(std::uint32_t code);

// A request handle or session handle token: letters, digits and '_' only, since
// it becomes the last element of an object path.
bool valid_portal_token(std::string_view token);

// The object path the portal gives a request made by the connection with unique
// name `sender` (":1.42") with handle_token `token`:
//   /org/freedesktop/portal/desktop/request/1_42/<token>
// Known before the call, so its Response can be listened for before it can come.
std::string portal_request_path(std::string_view sender, std::string_view token);
// The same for a session made with session_handle_token `token`.
std::string portal_session_path(std::string_view sender, std::string_view token);

}  // namespace sotto::portal
