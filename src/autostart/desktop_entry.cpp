/*
 * Builds the text of an autostart entry in memory and leaves writing it to the caller. The
 * executable's path passes through two layers of escaping, Exec quoting inside and key-file
 * escaping outside, because a reader removes them in the opposite order.
 */
#include "autostart/desktop_entry.hpp"

namespace sotto::autostart {

std::string entry_file_name() { return std::string(kLabel) + ".desktop"; }

std::string quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (const char c : argument) {
        switch (c) {
            case '"':
            case '`':
            case '$':
            case '\\':
                out += '\\';
                out += c;
                break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string escape_string_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

std::string desktop_entry_text(std::string_view executable) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=Sotto\n";
    text += "Comment=Push-to-talk dictation\n";
    // The nesting order matters: /a$b is quoted to "/a\$b", and the second pass doubles that
    // backslash, so the file holds "/a\\$b". Swapped, the quoting backslashes would be lost when
    // the key file is read.
    text += "Exec=" + escape_string_value(quote_exec_argument(executable)) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

}  // namespace sotto::autostart
