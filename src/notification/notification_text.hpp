#pragma once
// The body of a desktop notification. Notification services read the body as a
// small markup language, so the delivered text is escaped to show literally, and
// it is shown as one line.

#include <string>
#include <string_view>

namespace sotto::notification {

// Every line feed becomes one blank; '&', '<' and '>' become entities.
std::string notification_body(std::string_view message);

}  // namespace sotto::notification
