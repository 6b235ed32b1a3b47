#pragma once
// Text output on Wayland compositors with data control: wlroots-style ones
// (sway, river, Hyprland, ...) and KWin.
// The clipboard is reached through data control (zwlr_data_control_manager_v1,
// or the standard ext_data_control_manager_v1 where offered), which needs no
// keyboard focus; the paste keystroke is typed on a virtual keyboard
// (zwp_virtual_keyboard_manager_v1) with a keymap of our own, so it is the same
// keystroke whatever layout the user has, or, where the compositor keeps virtual
// keyboards from ordinary programs (KWin), handed to a sender of the caller's
// (the desktop portal's remote control); the focused window's app id comes from
// the foreign-toplevel list (zwlr_foreign_toplevel_manager_v1) where offered, so
// terminals get their own keystroke.
//
// One dedicated thread with its own connection to the compositor serves our
// clipboard content and reads the previous owner's within the same time and
// byte bounds as on X11; the main thread only hands it work and waits for the
// answer. The virtual keyboard lives as long as the object: each keyboard that
// joins the seat moves keyboard focus around, so there is only ever one.
//
// At the end, a restore still to come is done; what we offer then goes away with
// us (Wayland keeps no clipboard of its own), unless a clipboard manager copied it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "output/output.hpp"
#include "output/paste.hpp"

namespace sotto::output {

class WaylandSession;

// What the compositor offers of what the paste needs.
struct WaylandSupport {
    bool connected = false;
    std::string connect_error;          // why not, when not connected
    bool data_control = false;          // zwlr_data_control_manager_v1 or ext_data_control_manager_v1
    std::string data_control_protocol;  // the one in use
    bool primary_selection = false;     // data control with the primary selection (Shift+Insert)
    bool virtual_keyboard = false;      // zwp_virtual_keyboard_manager_v1
    bool foreign_toplevel = false;      // zwlr_foreign_toplevel_manager_v1 (optional: terminals)
    bool seat = false;

    // Clipboard and keystroke both possible.
    bool can_paste() const { return connected && seat && data_control && virtual_keyboard; }
    // The missing protocols the paste needs, by their global names (empty when
    // it can paste); foreign_toplevel is optional and never listed.
    std::vector<std::string> missing() const;
};

class WaylandTextOutput final : public TextOutput {
public:
    // Connects to the compositor of $WAYLAND_DISPLAY and creates the virtual
    // keyboard, unless `keystroke` is given: then that types every paste
    // keystroke and no virtual keyboard of ours joins the seat. Never fails: a
    // compositor that cannot be reached or lacks a protocol shows in support(),
    // and each paste then reports it.
    explicit WaylandTextOutput(ClipboardBounds bounds = {}, KeystrokeSender keystroke = {});
    // Completes a pending restore.
    ~WaylandTextOutput() override;
    WaylandTextOutput(const WaylandTextOutput&) = delete;
    WaylandTextOutput& operator=(const WaylandTextOutput&) = delete;

    // Asks the compositor of $WAYLAND_DISPLAY what it offers, on a short-lived
    // connection of its own (no virtual keyboard is created). Blocks for two
    // round trips at most a few seconds.
    static WaylandSupport probe();
    // What the compositor of this object's connection offers (main thread; a
    // paste after a broken connection connects anew).
    const WaylandSupport& support() const { return support_; }
    // The clipboard and a way to type the keystroke (ours or the sender).
    bool can_paste() const {
        return support_.connected && support_.seat && support_.data_control &&
               (support_.virtual_keyboard || static_cast<bool>(keystroke_));
    }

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
    // clipboard content was too large or too slow to keep.
    using LossHandler = std::function<void(const std::string& title, const std::string& message)>;
    void on_clipboard_lost(LossHandler handler) { on_lost_ = std::move(handler); }

    // Whether a restore of the previous content is still to come (tests).
    bool restore_pending();
    // The app id of the focused window as the compositor reports it (empty when
    // unknown or without the foreign-toplevel list).
    std::string focused_app_id();

private:
    WaylandSession* session();
    ClipboardBounds bounds_;
    KeystrokeSender keystroke_;
    WaylandSupport support_;
    LossHandler on_lost_;
    std::unique_ptr<WaylandSession> session_;
};

}  // namespace sotto::output
