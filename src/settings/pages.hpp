#pragma once
// The history, statistics and about tabs without their toolkit: the texts they
// show and the actions of their buttons.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.hpp"
#include "platform/dialogs.hpp"

namespace sotto::settings {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kEmptyHistoryText = "（暂无历史记录）";

// "[time] text\n" per entry, newest first; kEmptyHistoryText for no entries.
std::string history_text(const std::vector<HistoryEntry>& entries);
// history_text of the stored history; an unreadable or malformed file shows as empty.
std::string load_history_text();

// "总录音次数：<count>\n总录音时长：<total duration>".
std::string stats_text(const std::vector<HistoryEntry>& entries);
// stats_text of the stored history; an unreadable or malformed file counts as empty.
std::string load_stats_text();

// The identifier this program was built from ("unknown" when the build supplied none).
std::string build_id();
// The about tab's text; an empty `build` reads "unknown".
std::string about_text(std::string_view build);

// "sotto_history_<YYYYmmdd_HHMMSS>.txt" for `now` in local time.
std::string export_file_name(std::time_t now);

// The export button: asks for a file (proposing export_file_name of the current
// time), writes the history there and reports the outcome in a dialog. A
// cancelled file dialog shows nothing.
void export_history(Dialogs& dialogs);

// The clear button: empties the history (a failure is logged only). No question is asked.
void clear_history_logged();

}  // namespace sotto::settings
