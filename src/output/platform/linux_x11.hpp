#pragma once
// Text output on X11. The clipboard is owned and served by one dedicated thread
// with its own X connection: it takes ownership with a real server timestamp,
// answers every request (INCR for large contents, MULTIPLE), reads the previous
// owner's content within a time and byte budget, posts the paste keystroke
// through XTest and puts the previous content back once the target has fetched
// the pasted text. At the end it hands what it owns to a clipboard manager. The
// main thread only hands it work and waits for the answer.
//
// Under XWayland (GNOME) the clipboard still works for every window, as the
// compositor hands our selection to Wayland clients too, but XTest reaches X11
// windows only: there a keystroke sender (the desktop portal's remote control)
// types the paste keystroke, and XTest is what is left when it cannot.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "output/output.hpp"
#include "output/paste.hpp"

namespace sotto::output {

class ClipboardThread;

class X11TextOutput final : public TextOutput {
public:
    // With `keystroke`, that types the paste keystroke, and XTest only when it
    // fails; any program's read of our text then counts as the target's (the
    // compositor reads it for a Wayland window).
    explicit X11TextOutput(ClipboardBounds bounds = {}, KeystrokeSender keystroke = {});
    // Completes a pending restore and hands the clipboard to a clipboard manager
    // (when one runs): X drops a selection with its owner.
    ~X11TextOutput() override;
    X11TextOutput(const X11TextOutput&) = delete;
    X11TextOutput& operator=(const X11TextOutput&) = delete;

    Status paste_text(const std::string& text, bool restore_clipboard) override;
    Status copy_text(const std::string& text) override { return set_clipboard_text(text); }

    // Clipboard, pause, keystroke, pause; the previous content is put back later
    // by the clipboard thread when `restore_clipboard` is on.
    Status inject_text(const std::string& text, bool restore_clipboard);
    // The clipboard's text, read with a bound.
    Result<std::string> get_clipboard_text();
    // Makes the text the clipboard's content.
    Status set_clipboard_text(const std::string& text);

    // Called (on the pasting thread, once per paste at most) when the previous
    // clipboard content was too large or too slow to keep, with what to tell the
    // user. Without a handler the loss is only logged.
    using LossHandler = std::function<void(const std::string& title, const std::string& message)>;
    void on_clipboard_lost(LossHandler handler) { on_lost_ = std::move(handler); }

    // Whether a restore of the previous content is still to come (tests).
    bool restore_pending();
    // What `~X11TextOutput` does, at once; the clipboard thread ends (tests).
    void hand_over();

private:
    Result<ClipboardThread*> clipboard();
    ClipboardBounds bounds_;
    KeystrokeSender keystroke_;
    LossHandler on_lost_;
    std::unique_ptr<ClipboardThread> thread_;
};

}  // namespace sotto::output
