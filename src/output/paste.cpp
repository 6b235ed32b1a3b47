/*
 * Chooses the paste keystroke for a window from a table of terminals, and wraps the platform's
 * injection with the empty-text check and a debug record. The injection itself is passed in as a
 * function, so nothing here touches a window system. The UTF-8 helpers serve the record, which
 * counts and cuts characters rather than bytes.
 */
#include "output/paste.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/log.hpp"

namespace sotto::output {

namespace {

struct Terminal {
    // Must be lower case: `paste_keystroke_for` lowers the window's names but not this one.
    std::string_view wm_class;  // lower case
    PasteKeystroke keystroke;
};

// Terminal emulators by WM_CLASS. Everything else gets Control+V.
constexpr std::array kTerminals = {
    Terminal{"gnome-terminal", PasteKeystroke::ControlShiftV},
    Terminal{"gnome-terminal-server", PasteKeystroke::ControlShiftV},
    Terminal{"konsole", PasteKeystroke::ControlShiftV},
    Terminal{"xfce4-terminal", PasteKeystroke::ControlShiftV},
    Terminal{"lxterminal", PasteKeystroke::ControlShiftV},
    Terminal{"tilix", PasteKeystroke::ControlShiftV},
    Terminal{"terminator", PasteKeystroke::ControlShiftV},
    Terminal{"kitty", PasteKeystroke::ControlShiftV},
    Terminal{"alacritty", PasteKeystroke::ControlShiftV},
    Terminal{"org.wezfurlong.wezterm", PasteKeystroke::ControlShiftV},
    Terminal{"wezterm", PasteKeystroke::ControlShiftV},
    Terminal{"foot", PasteKeystroke::ControlShiftV},
    Terminal{"footclient", PasteKeystroke::ControlShiftV},
    Terminal{"st", PasteKeystroke::ControlShiftV},
    Terminal{"st-256color", PasteKeystroke::ControlShiftV},
    Terminal{"xterm", PasteKeystroke::ShiftInsert},
    Terminal{"uxterm", PasteKeystroke::ShiftInsert},
    Terminal{"urxvt", PasteKeystroke::ShiftInsert},
    Terminal{"rxvt", PasteKeystroke::ShiftInsert},
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Continuation bytes have the form 10xxxxxx, so a byte that is not one starts a character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The class name is tried against the whole table before the instance name. Names must match
// completely: class "XTerm" becomes "xterm" and gives ShiftInsert, while "xterm-dev" would fall
// through to ControlV.
PasteKeystroke paste_keystroke_for(std::string_view instance, std::string_view window_class) {
    const std::string names[] = {lower(window_class), lower(instance)};
    for (const std::string& name : names) {
        for (const Terminal& t : kTerminals) {
            if (!name.empty() && name == t.wm_class) return t.keystroke;
        }
    }
    return PasteKeystroke::ControlV;
}

std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            // This byte starts character number count + 1, so the cut never splits a sequence: for
            // the bytes C3 A9 21 and a count of 1 it falls at index 2.
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

Status paste_text(const std::string& text, bool restore_clipboard, const InjectText& inject_text) {
    if (text.empty()) return {};
    static LogTarget logt("sotto::output");
    logt->debug("Injecting text ({} chars): {}", utf8_length(text), utf8_prefix(text, 50));
    return inject_text(text, restore_clipboard);
}

}  // namespace sotto::output
