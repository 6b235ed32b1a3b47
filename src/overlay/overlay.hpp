#pragma once
// The small recording overlay near the bottom of the screen. None of the
// operations fails; all run on the main thread.

#include <string>

namespace sotto {

class Overlay {
public:
    virtual ~Overlay() = default;
    virtual void register_class() = 0;                      // start-up hook
    virtual void show() = 0;                                // visible with the initial text
    virtual void hide() = 0;                                // hidden if it exists
    virtual void update_text(const std::string& text) = 0;  // replaces the label's text
    virtual void destroy() = 0;                             // closes and forgets the window
};

}  // namespace sotto
