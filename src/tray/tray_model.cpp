/*
 * Maps each tray state to its fixed tooltip text, and a value outside the four enumerators to the
 * bare name.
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

}  // namespace sotto::tray
