#pragma once
// Describing a client's unusable control message without repeating any of it: the
// start message carries the access token, so neither the text nor a parser message
// that quotes it may reach the log or an error reply.

#include <string>
#include <string_view>

namespace sotto::server {

// Why `text` is not a start or end message: the kind of fault and, for text that
// is not JSON, the byte offset where parsing stopped. Names only the fields the
// protocol defines ("type", "lang", "token"), never a value or an unknown key.
std::string invalid_message_reason(std::string_view text);

}  // namespace sotto::server
