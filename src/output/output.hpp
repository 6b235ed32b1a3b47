#pragma once
// Text output: the recognised text delivered into the focused application.

#include <string>

#include "common/error.hpp"

namespace sotto {

class TextOutput {
public:
    virtual ~TextOutput() = default;
    // Puts the text on the clipboard and sends the paste keystroke to the focused
    // window; with `restore_clipboard` the previous clipboard content comes back
    // afterwards. Main thread.
    virtual Status paste_text(const std::string& text, bool restore_clipboard) = 0;
    // Makes `text` the clipboard's content, without a keystroke, for the user to
    // paste by hand. Main thread.
    virtual Status copy_text(const std::string& text) {
        (void)text;
        return Error("this desktop lets no program set the clipboard");
    }
};

}  // namespace sotto
