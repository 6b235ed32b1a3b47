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
// pasted text and this much longer has passed. A target that has not fetched it
// (a stopped or swapped-out application, a window without a text field) keeps
// the pasted text on offer this long after the keystroke; then it comes back
// anyway. Another program taking the clipboard meanwhile keeps theirs.
inline constexpr std::chrono::milliseconds kRestoreGrace{100};
inline constexpr std::chrono::milliseconds kRestoreAtMost{30000};

// Reading the previous clipboard content: the owner must answer each request
// (and each chunk of a long answer) within kSaveIdle, and everything must be in
// within kSaveTimeout; of the content, at most kSaveBudget bytes are read, text
// first. A full-screen 4K screenshot offered as PNG and as a raw bitmap fits.
inline constexpr std::chrono::milliseconds kSaveIdle{10000};
inline constexpr std::chrono::milliseconds kSaveTimeout{30000};
inline constexpr std::size_t kSaveBudget = 128u * 1024 * 1024;

// At quit, how long a clipboard manager may take to copy what we own.
inline constexpr std::chrono::milliseconds kHandOverTimeout{10000};

// The time and size bounds of the clipboard work, as above (tests shorten them).
struct ClipboardBounds {
    std::chrono::milliseconds restore_at_most = kRestoreAtMost;
    std::chrono::milliseconds save_idle = kSaveIdle;
    std::chrono::milliseconds save_timeout = kSaveTimeout;
    std::size_t save_budget = kSaveBudget;
    std::chrono::milliseconds hand_over_timeout = kHandOverTimeout;  // X11 only
};

// What the user is told when the previous clipboard content could not be kept.
inline constexpr char kClipboardLostTitle[] = "Sotto 语音识别";
inline constexpr char kClipboardLostMessage[] = "剪贴板里原来的内容太大或读取超时，没能保存，粘贴后无法恢复。";

// How the focused application is told to paste.
enum class PasteKeystroke {
    ControlV,       // almost everybody
    ControlShiftV,  // terminal emulators: Control+V would insert a control character
    ShiftInsert,    // terminals that paste the PRIMARY selection (xterm, urxvt)
};

// Types the paste keystroke some other way than the platform's own (the desktop
// portal's remote control); called on the pasting thread once the clipboard
// holds the text.
using KeystrokeSender = std::function<Status(PasteKeystroke)>;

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
