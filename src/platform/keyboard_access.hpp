#pragma once
// The keyboard-access check's rules and texts: the program can only see the
// hotkey when the desktop lets it observe the keyboard; the user is told once.

#include <string_view>

namespace sotto::platform {

// macOS: the system's accessibility permission.
inline constexpr std::string_view kAccessPromptTitle = "Sotto 权限提示";
inline constexpr std::string_view kAccessPromptMessage =
    "Sotto 需要辅助功能权限才能使用全局快捷键。\n\n请在 系统设置 → 隐私与安全性 → 辅助功能 中授权 Sotto。";
inline constexpr std::string_view kAccessPromptOpenButton = "打开系统设置";
inline constexpr std::string_view kAccessPromptLaterButton = "稍后";

// Linux desktops grant nothing: what is missing is a desktop, an X server's
// XInput 2, or (on Wayland, where no ordinary client sees global keys) a key
// binding of the desktop that runs `sotto --ptt`. Each is said as it is, with the
// README section that explains it; the help button opens that section.
enum class KeyboardAccessProblem { Observable, NoDisplay, NoXInput2, WaylandNeedsBinding };

inline constexpr std::string_view kLinuxAccessPromptTitle = "Sotto 快捷键提示";
inline constexpr std::string_view kLinuxAccessPromptHelpButton = "查看说明";

constexpr std::string_view keyboard_access_message(KeyboardAccessProblem problem) {
    switch (problem) {
        case KeyboardAccessProblem::Observable: return {};
        case KeyboardAccessProblem::NoDisplay:
            return "Sotto 无法监听全局快捷键：找不到图形桌面（没有 DISPLAY 或 WAYLAND_DISPLAY）。\n\n"
                   "请在你的桌面会话中启动 Sotto（见说明文档的 “Keyboard access” 一节）。";
        case KeyboardAccessProblem::NoXInput2:
            return "Sotto 无法监听全局快捷键：X 服务器没有 XInput 2 扩展。\n\n"
                   "请在支持 XInput 2 的 X11 会话中运行 Sotto（见说明文档的 “Keyboard access” 一节）。";
        case KeyboardAccessProblem::WaylandNeedsBinding:
            return "在 Wayland 桌面上，普通程序收不到全局按键，Sotto 的快捷键只在 X11 窗口获得焦点时有效。\n\n"
                   "请在桌面的快捷键设置中把一个键绑定到命令 sotto --ptt toggle（sway、Hyprland 可分别绑定按下时的 "
                   "sotto --ptt press 和松开时的 sotto --ptt release），见说明文档的 “Keyboard access” 一节。";
    }
    return {};
}

// The hotkey installation's error on Linux.
constexpr std::string_view hotkey_install_error(KeyboardAccessProblem problem) {
    switch (problem) {
        case KeyboardAccessProblem::NoXInput2:
            return "无法创建全局键盘监听：X 服务器没有 XInput 2 扩展。\n\n请在支持 XInput 2 的 X11 会话中运行 Sotto。";
        default:
            return "无法创建全局键盘监听：无法连接 X 显示（DISPLAY）。\n\n请在你的桌面会话中启动 Sotto；"
                   "在 Wayland 桌面上请改用 sotto --ptt 快捷键绑定。";
    }
}

// A Wayland session: a Wayland display, unless the session says it is X11 (an X11
// session that happens to export a Wayland socket stays X11).
constexpr bool is_wayland_session(std::string_view wayland_display, std::string_view session_type) {
    return !wayland_display.empty() && session_type != "x11";
}

// True exactly when the keyboard cannot be observed and the prompt has never
// been shown.
constexpr bool should_show_accessibility_prompt(bool trusted, bool prompt_already_shown) {
    return !trusted && !prompt_already_shown;
}

}  // namespace sotto::platform
