/*
 * Copies the message in one pass, byte by byte; UTF-8 sequences stay whole, since no byte of a
 * multi-byte character equals one of the four ASCII cases.
 */
#include "notification/notification_text.hpp"

namespace sotto::notification {

std::string notification_body(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        switch (c) {
            case '\n': out += ' '; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace sotto::notification
