#pragma once
// The keyboard-access check's rules and texts: the program can only see the
// hotkey when the desktop lets it observe the keyboard; the user is told once.

#include <string_view>

namespace sotto::platform {

inline constexpr std::string_view kAccessPromptTitle = "Sotto 权限提示";
inline constexpr std::string_view kAccessPromptMessage =
    "Sotto 需要辅助功能权限才能使用全局快捷键。\n\n请在 系统设置 → 隐私与安全性 → 辅助功能 中授权 Sotto。";
inline constexpr std::string_view kAccessPromptOpenButton = "打开系统设置";
inline constexpr std::string_view kAccessPromptLaterButton = "稍后";

// True exactly when the keyboard cannot be observed and the prompt has never
// been shown.
constexpr bool should_show_accessibility_prompt(bool trusted, bool prompt_already_shown) {
    return !trusted && !prompt_already_shown;
}

}  // namespace sotto::platform
