#pragma once
// The XDG autostart entry that starts the program at login: its file name and its
// text, with the executable's path quoted for the Exec key.

#include <string>
#include <string_view>

namespace sotto::autostart {

// The entry's name, shared with the other per-user launch mechanisms.
inline constexpr std::string_view kLabel = "com.sotto.quietype";

// kLabel + ".desktop"
std::string entry_file_name();

// One argument of an Exec value as freedesktop desktop entries quote it: in
// double quotes, with '"', '`', '$' and '\' escaped by a backslash and '%' doubled.
// The result still needs the key-file escaping of escape_string_value().
std::string quote_exec_argument(std::string_view argument);

// A string value as a key file stores it: '\' doubled, line feed, carriage return
// and tab written as \n, \r and \t.
std::string escape_string_value(std::string_view value);

// The whole entry (UTF-8, every line ended by a line feed) starting `executable`,
// which must be valid UTF-8.
std::string desktop_entry_text(std::string_view executable);

}  // namespace sotto::autostart
