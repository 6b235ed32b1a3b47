/*
 * Formats the stored history for display and runs the export and clear actions. Each load function
 * reads the history again and passes it to the matching text function, which depends on its
 * arguments alone. No copy is kept here between calls, so a view shows a change once its text is
 * requested again.
 */
#include "settings/pages.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace sotto::settings {

namespace {

LogTarget& logt() {
    static LogTarget target("sotto::settings::platform");
    return target;
}

// A failed load becomes an empty list, so both tabs still get a text.
std::vector<HistoryEntry> stored_history() { return load_history().value_or({}); }

}  // namespace

std::string history_text(const std::vector<HistoryEntry>& entries) {
    if (entries.empty()) return std::string(kEmptyHistoryText);
    std::string text;
    // Entries are stored oldest first, so A then B is written as B's line, then A's.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        text += '[';
        text += it->time;
        text += "] ";
        text += it->text;
        text += '\n';
    }
    return text;
}

std::string load_history_text() { return history_text(stored_history()); }

std::string stats_text(const std::vector<HistoryEntry>& entries) {
    const HistoryStats stats = compute_stats(entries);
    return fmt::format("总录音次数：{}\n总录音时长：{}", stats.count, format_duration(stats.total_ms));
}

std::string load_stats_text() { return stats_text(stored_history()); }

std::string about_text(std::string_view build) {
    return fmt::format(
        "Sotto - Quietype\n"
        "\n"
        "版本: {} ({})\n"
        "作者: Sotto 开发者\n"
        "\n"
        "跨平台语音输入工具\n"
        "按住快捷键说话，松开即输入。",
        kVersion, build.empty() ? std::string_view("unknown") : build);
}

std::string export_file_name(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // strftime returns the length without the terminator: 15 for 20250102_030405, well inside the
    // 32 bytes.
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return fmt::format("sotto_history_{}.txt", std::string_view(stamp, n));
}

void export_history(Dialogs& dialogs) {
    const auto path = dialogs.save_file_dialog(export_file_name(std::time(nullptr)));
    if (!path) return;
    if (Status written = export_history_to_txt(*path); !written) {
        dialogs.show_error_dialog(fmt::format("导出历史记录失败：\n{}", written.error()));
        // Stops here so that a failed export shows one dialog, not a success message as well.
        return;
    }
    dialogs.show_info_dialog("导出成功", fmt::format("历史记录已导出到：\n{}", path->string()));
}

void clear_history_logged() {
    if (Status cleared = clear_history(); !cleared) logt()->error("Failed to clear history: {}", cleared.error());
}

}  // namespace sotto::settings
