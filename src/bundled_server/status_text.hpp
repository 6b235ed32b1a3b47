#pragma once
// What the user is told about the bundled server's speech model: the tray's
// tooltip while it downloads, the notification once it is ready, the settings'
// status line, and why a dictation cannot go ahead yet. Pure: no toolkit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundled_server/bundled_server.hpp"

namespace sotto {

// The tooltip while the model is not ready ("Sotto - 正在下载语音识别模型 37%"); empty
// when the dictation state's own tooltip applies.
std::string model_tray_note(const BundledStatus& status);

// The chord as a user names it: "Ctrl+Win" for ctrl + LCmd.
std::string chord_display_text(const std::vector<std::string>& modifiers, const std::string& key);

// "语音识别模型已就绪，按住 Ctrl+Win 开始说话".
std::string model_ready_message(const std::vector<std::string>& modifiers, const std::string& key);

// Whether the notification of a ready model is due: a download ran before it became
// ready (a model that was in the cache already is not news).
bool model_ready_news(const BundledStatus& before, const BundledStatus& now);

// Why a dictation in `language` cannot go ahead now: a notice while the chord is held
// (the model is still downloading), or a failure for the error dialog. Nothing while
// English can be answered by the fallback, or the model serves.
struct ModelBlock {
    bool notice = false;  // true: a notice; false: a failure
    std::string message;
};
std::optional<ModelBlock> model_block(const BundledStatus& status, std::string_view language);

// The settings window's line on the model ("正在下载 Whisper base：37%").
std::string model_status_line(const BundledStatus& status);

}  // namespace sotto
