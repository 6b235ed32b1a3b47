#pragma once
// The platform-neutral half of text output: the entry point, the pauses, and the
// table of applications that want another paste keystroke than Control+V.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sotto::output {

// Pauses around the paste keystroke (minimums).
inline constexpr std::chrono::milliseconds kPauseBeforeKeystroke{50};
inline constexpr std::chrono::milliseconds kPauseAfterKeystroke{100};

// The previous clipboard content comes back once the target has fetched the
// pasted text and this much longer has passed, and at the latest this long
// after the keystroke, whether or not anybody fetched it.
inline constexpr std::chrono::milliseconds kRestoreGrace{100};
inline constexpr std::chrono::milliseconds kRestoreAtMost{2000};

// Reading the previous clipboard content gives up after this long; of the
// content, at most this much is kept (beyond it, only its text forms).
inline constexpr std::chrono::milliseconds kSaveTimeout{1500};
inline constexpr std::size_t kSaveBudget = 16u * 1024 * 1024;

// How the focused application is told to paste.
enum class PasteKeystroke {
    ControlV,       // almost everybody
    ControlShiftV,  // terminal emulators: Control+V would insert a control character
    ShiftInsert,    // terminals that paste the PRIMARY selection (xterm, urxvt)
};

// The keystroke for a window by its WM_CLASS (instance and class names, matched
// without regard to case against the terminal table).
PasteKeystroke paste_keystroke_for(std::string_view instance, std::string_view window_class);

// Characters (code points) of a UTF-8 text, and its first `count` characters.
std::size_t utf8_length(std::string_view text);
std::string utf8_prefix(std::string_view text, std::size_t count);

// The entry point: nothing for an empty text; otherwise logs the text at debug
// level and delivers it with `inject_text`.
using InjectText = std::function<Status(const std::string& text, bool restore_clipboard)>;
Status paste_text(const std::string& text, bool restore_clipboard, const InjectText& inject_text);

}  // namespace sotto::output
