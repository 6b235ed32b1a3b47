#pragma once
// Keyboard input for desktop tests, and a focused text field to type and paste into.
//
//   XKeyboard keys;                    // XTest on the current DISPLAY
//   keys.press("Control_L"); keys.tap("v"); keys.release("Control_L");
//   PasteTarget target(dir.path());    // a Qt window with a focused line edit
//   ASSERT_TRUE(target.wait_ready()) << target.log();
//   EXPECT_TRUE(target.wait_text("v"));

#include <chrono>
#include <filesystem>
#include <string>

#include "support/x_display.hpp"

typedef struct _XDisplay Display;  // NOLINT(modernize-use-using): Xlib's own spelling

namespace sotto::test {

// Key events injected through XTest on a connection of its own, as a user's
// keyboard would deliver them (they reach the focused window).
class XKeyboard {
public:
    XKeyboard();
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;
    bool ok() const { return display_ != nullptr; }

    // Keys by keysym name ("Control_L", "Super_L", "space", "a"); each call is
    // flushed to the server before it returns.
    void press(const std::string& key);
    void release(const std::string& key);
    void tap(const std::string& key);
    // Makes layout group `group` (0-based) the locked group; the keymap must have it.
    bool lock_group(int group);
    int locked_group();

private:
    unsigned keycode(const std::string& key);
    Display* display_ = nullptr;
};

// A small Qt window (built with the tests) whose line edit has the focus; every
// change of its text is written to a file.
class PasteTarget {
public:
    explicit PasteTarget(const std::filesystem::path& dir, const std::string& name = "target");
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string text() const;
    bool wait_text(const std::string& expected, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    pid_t pid() const { return process_.pid(); }
    std::string log() const;

private:
    std::filesystem::path out_;
    std::filesystem::path log_;
    BackgroundProcess process_;
};

}  // namespace sotto::test
