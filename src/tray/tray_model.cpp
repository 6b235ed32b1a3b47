/*
 * Picks the tooltip text for a tray state: each state has its fixed string, and a non-empty note
 * replaces it when the state is idle or error.
 */
#include "tray/tray_model.hpp"

namespace sotto::tray {

std::string_view tooltip(TrayState state) {
    switch (state) {
        case TrayState::Idle: return "Sotto - 语音输入就绪";
        case TrayState::Recording: return "Sotto - 正在录音...";
        case TrayState::Recognizing: return "Sotto - 正在识别...";
        case TrayState::Error: return "Sotto - 配置异常";
    }
    return "Sotto";
}

std::string_view shown_tooltip(TrayState state, std::string_view note) {
    if (!note.empty() && (state == TrayState::Idle || state == TrayState::Error)) return note;
    return tooltip(state);
}

}  // namespace sotto::tray
