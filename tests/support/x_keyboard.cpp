/*
 * Drives the desktop under test: XTest key events go out over a private X connection, and a helper
 * window run as a child process shows what arrived. A key travels from keysym name to keycode to
 * fake event, and a sync follows before control returns. The helper's text comes back through
 * files, so the waiting methods poll. Anything but ok() needs an open display, because the
 * connection is used unchecked.
 */
#include "support/x_keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace sotto::test {

XKeyboard::XKeyboard() : display_(XOpenDisplay(nullptr)) {}

XKeyboard::~XKeyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

// Zero stands both for a name Xlib doesn't know and for a symbol that no key of the current keymap
// carries. It can't clash with a real key, as X keycodes start at 8.
unsigned XKeyboard::keycode(const std::string& key) {
    const KeySym sym = XStringToKeysym(key.c_str());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
}

void XKeyboard::press(const std::string& key) {
    XTestFakeKeyEvent(display_, keycode(key), True, CurrentTime);
    // Waits until the server has processed the event, which keeps the order of calls across
    // connections. The focused client may still handle it later, hence the polling in wait_text().
    XSync(display_, False);
}

void XKeyboard::release(const std::string& key) {
    XTestFakeKeyEvent(display_, keycode(key), False, CurrentTime);
    XSync(display_, False);
}

void XKeyboard::tap(const std::string& key) {
    press(key);
    release(key);
}

bool XKeyboard::lock_group(int group) {
    if (!XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group))) return false;
    XSync(display_, False);
    // XkbLockGroup only tells whether the request was sent, so success is judged by reading the
    // state back.
    return wait_until([&] { return locked_group() == group; }, std::chrono::seconds(10));
}

int XKeyboard::locked_group() {
    XkbStateRec state{};
    // -1 equals no valid group, so a failed read just keeps lock_group() polling.
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return -1;
    return state.locked_group;
}

// process_ is declared last, so both paths are built before its arguments use them.
PasteTarget::PasteTarget(const std::filesystem::path& dir, const std::string& name)
    : out_(dir / (name + ".txt")),
      log_(dir / (name + ".log")),
      process_({SOTTO_BINARY_DIR "/tests/sotto-paste-target", out_.string()}, log_.string()) {}

bool PasteTarget::wait_ready(std::chrono::milliseconds timeout) const {
    // For the default name this is target.txt.ready, beside the text file.
    const auto ready = std::filesystem::path(out_.string() + ".ready");
    return wait_until([&] { return std::filesystem::exists(ready); }, timeout);
}

std::string PasteTarget::text() const { return read_text(out_); }

bool PasteTarget::wait_text(const std::string& expected, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return text() == expected; }, timeout);
}

std::string PasteTarget::log() const { return read_text(log_); }

}  // namespace sotto::test
