#pragma once
// Text output on X11. The clipboard is owned and served by one dedicated thread
// with its own X connection: it takes ownership with a real server timestamp,
// answers every request (INCR for large contents), reads the previous owner's
// content with a bound, posts the paste keystroke through XTest and puts the
// previous content back once the target has fetched the pasted text. The main
// thread only hands it work and waits for the answer.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "output/output.hpp"

namespace sotto::output {

class ClipboardThread;

class X11TextOutput final : public TextOutput {
public:
    X11TextOutput();
    ~X11TextOutput() override;
    X11TextOutput(const X11TextOutput&) = delete;
    X11TextOutput& operator=(const X11TextOutput&) = delete;

    Status paste_text(const std::string& text, bool restore_clipboard) override;

    // Clipboard, pause, keystroke, pause; the previous content is put back later
    // by the clipboard thread when `restore_clipboard` is on.
    Status inject_text(const std::string& text, bool restore_clipboard);
    // The clipboard's text, read with a bound.
    Result<std::string> get_clipboard_text();
    // Makes the text the clipboard's content.
    Status set_clipboard_text(const std::string& text);

    // Whether a restore of the previous content is still to come (tests).
    bool restore_pending();

private:
    Result<ClipboardThread*> clipboard();
    std::unique_ptr<ClipboardThread> thread_;
};

}  // namespace sotto::output
