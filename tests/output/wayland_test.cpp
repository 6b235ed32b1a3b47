// Text output on a headless sway: real Wayland-native targets (foot, a GTK entry,
// a Qt line edit), the clipboard read back with wl-paste and filled with
// wl-copy, and weston as the desktop that offers none of what the paste needs.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/platform/wayland_output.hpp"
#include "output/wayland_terminals.hpp"
#include "support/process.hpp"
#include "support/sway_session.hpp"
#include "support/test_support.hpp"

namespace sotto::output {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::SwaySession;

constexpr auto kSlow = std::chrono::milliseconds(30'000 * SOTTO_TEST_SLOWDOWN);

const std::string kPrevious = "what the user had copied";

// A paste target: how it starts, its app id, and what it shows once the paste
// is in (after a Return where it needs one).
struct Target {
    std::string name;
    std::string app_id;
    PasteKeystroke keystroke;
    // Starts it on the desktop; `out` is a file it may write to.
    std::function<ChildProcess(const SwaySession&, const std::string& out)> start;
    bool needs_return;
    // What it received (nullopt until it shows something), bounded.
    std::function<std::optional<std::string>(ChildProcess&, const std::string& out)> result;
};

std::optional<std::string> file_result(ChildProcess&, const std::string& out) {
    if (!test::wait_until([&] { return !test::read_text(out).empty(); }, kSlow)) return std::nullopt;
    return test::read_text(out);
}

const Target kFoot{
    "foot",
    "foot",
    PasteKeystroke::ControlShiftV,
    [](const SwaySession& s, const std::string& out) {
        // A shell line read from the terminal: Control+V would put a ^V into it.
        return s.start_client({"foot", "--", "sh", "-c",
                               "IFS= read -r line; printf %s \"$line\" > \"$0.tmp\" && "
                               "mv \"$0.tmp\" \"$0\"",
                               out});
    },
    true,
    file_result,
};

const Target kGtk{
    "GTK entry",
    "zenity",
    PasteKeystroke::ControlV,
    [](const SwaySession& s, const std::string&) {
        return s.start_client({"zenity", "--entry", "--title=dictation", "--text=dictation"});
    },
    true,
    [](ChildProcess& p, const std::string&) -> std::optional<std::string> {
        if (p.wait_exit(kSlow) != 0) return std::nullopt;
        std::string out = p.out();
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    },
};

const Target kQt{
    "Qt line edit",
    "sotto-paste-target",
    PasteKeystroke::ControlV,
    [](const SwaySession& s, const std::string& out) {
        return s.start_client({SOTTO_BINARY_DIR "/tests/sotto-paste-target", out});
    },
    false,
    file_result,
};

class WaylandPaste : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sway_.ok()) << sway_.failure(); }

    // Starts the target and waits until it has the keyboard focus.
    ChildProcess start(const Target& t, const std::string& out) {
        ChildProcess p = t.start(sway_, out);
        EXPECT_TRUE(p.started()) << p.start_error();
        EXPECT_TRUE(sway_.wait_for_focus(t.app_id, kSlow))
            << t.name << " never got the focus; focused: '" << sway_.focused_app_id() << "'\n"
            << sway_.log();
        if (t.app_id == kQt.app_id) {
            EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(out + ".ready"); }, kSlow));
        }
        return p;
    }

    // Pastes `text` into a fresh instance of the target; what it received.
    std::optional<std::string> paste_into(WaylandTextOutput& output, const Target& t, const std::string& text) {
        const std::string out = (dir_.path() / ("out-" + std::to_string(++n_))).string();
        ChildProcess p = start(t, out);
        EXPECT_EQ(output.focused_app_id(), t.app_id);
        const auto begin = std::chrono::steady_clock::now();
        const Status pasted = output.paste_text(text, true);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(pasted.ok()) << pasted.error().full();
        std::printf("[ measured ] %s: paste_text took %lld ms\n", t.name.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (t.needs_return) {
            // GTK ignores the highest keycode of wtype's keymap too: a Shift after
            // the Return takes that place.
            EXPECT_TRUE(sway_.type({"-k", "Return", "-k", "Shift_L"}));
        }
        std::optional<std::string> got = t.result(p, out);
        p.stop();
        return got;
    }

    test::TempDir dir_;
    SwaySession sway_;
    int n_ = 0;
};

// ---------------------------------------------------------------------------
// What the compositor offers

// The virtual keyboards on sway's seat.
int virtual_keyboards(const SwaySession& sway) {
    const test::ProcessResult r = sway.swaymsg({"-t", "get_inputs"});
    int n = 0;
    for (std::size_t at = 0; (at = r.out.find("virtual_keyboard", at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST_F(WaylandPaste, SwayOffersEverythingThePasteNeeds) {
    const WaylandSupport probed = WaylandTextOutput::probe();
    EXPECT_EQ(virtual_keyboards(sway_), 0) << "probing adds no keyboard";
    WaylandTextOutput output;
    for (const WaylandSupport& s : {probed, output.support()}) {
        EXPECT_TRUE(s.connected) << s.connect_error;
        EXPECT_TRUE(s.seat);
        EXPECT_TRUE(s.data_control);
        EXPECT_EQ(s.data_control_protocol, "zwlr_data_control_manager_v1");
        EXPECT_TRUE(s.primary_selection);
        EXPECT_TRUE(s.virtual_keyboard);
        EXPECT_TRUE(s.foreign_toplevel);
        EXPECT_TRUE(s.can_paste());
        EXPECT_TRUE(s.missing().empty());
    }
    // One keyboard for the life of the object, however many pastes: each new
    // one would move the keyboard focus around.
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(output.paste_text(text, false).ok());
    EXPECT_EQ(virtual_keyboards(sway_), 1);
}

TEST(WaylandNothingOffered, WestonReportsWhatIsMissingWithoutHanging) {
    SwaySession weston(SwaySession::Options{.compositor = SwaySession::Compositor::Weston});
    ASSERT_TRUE(weston.ok()) << weston.failure();
    const WaylandSupport probed = WaylandTextOutput::probe();
    EXPECT_TRUE(probed.connected) << probed.connect_error;
    EXPECT_FALSE(probed.can_paste());
    EXPECT_FALSE(probed.data_control);
    EXPECT_FALSE(probed.virtual_keyboard);

    WaylandTextOutput output;
    // Bounded: a paste that hung would never come back.
    auto paste = std::async(std::launch::async, [&] { return output.paste_text("hello", true); });
    ASSERT_EQ(paste.wait_for(kSlow), std::future_status::ready);
    const Status s = paste.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Failed to open clipboard");
    const std::string full = s.error().full();
    EXPECT_NE(full.find("zwlr_data_control_manager_v1"), std::string::npos) << full;
    EXPECT_NE(full.find("ext_data_control_manager_v1"), std::string::npos) << full;
    EXPECT_NE(full.find("zwp_virtual_keyboard_manager_v1"), std::string::npos) << full;

    const Result<std::string> text = output.get_clipboard_text();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), "Failed to open clipboard");
}

TEST(WaylandNothingOffered, NoCompositorIsAnErrorNamingTheSocket) {
    test::TempDir dir;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    test::ScopedEnv display("WAYLAND_DISPLAY", "wayland-nobody-here");
    EXPECT_FALSE(WaylandTextOutput::probe().connected);
    WaylandTextOutput output;
    EXPECT_FALSE(output.support().connected);
    const Status s = output.paste_text("hello", false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Failed to open clipboard");
    EXPECT_NE(s.error().full().find("wayland-nobody-here"), std::string::npos) << s.error().full();
    // An empty text touches nothing, so it cannot fail.
    EXPECT_TRUE(output.paste_text("", true).ok());
}

// ---------------------------------------------------------------------------
// Pasting into real applications

TEST_F(WaylandPaste, TextArrivesInEachTargetAndThePreviousTextComesBack) {
    const std::vector<std::string> texts = {
        "Hello, world: it's 5 o'clock",
        "今天天气很好，我们去公园散步吧。",
        "Café 🎉👍🏽 done",
    };
    WaylandTextOutput output;
    for (const Target* t : {&kFoot, &kGtk, &kQt}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(t->name + ": " + text);
            ASSERT_TRUE(sway_.copy(kPrevious));
            EXPECT_EQ(paste_into(output, *t, text), text);
            EXPECT_TRUE(sway_.wait_for_clipboard(kPrevious, "text/plain;charset=utf-8", kSlow))
                << "clipboard: " << sway_.clipboard().value_or("(none)");
            EXPECT_TRUE(test::wait_until([&] { return !output.restore_pending(); }, kSlow));
        }
    }
}

TEST_F(WaylandPaste, AnImageCopiedBeforeComesBackByteExact) {
    // A real PNG of about a megabyte (noise does not compress).
    const std::string png_path = (dir_.path() / "noise.png").string();
    const test::ProcessResult made =
        test::run_process({"convert", "-size", "640x480", "xc:", "+noise", "Random", png_path}, kSlow);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string png = test::read_text(png_path);
    ASSERT_GT(png.size(), 500'000u);
    ASSERT_TRUE(sway_.copy(png, "image/png"));

    WaylandTextOutput output;
    EXPECT_EQ(paste_into(output, kQt, "over the picture"), "over the picture");
    ASSERT_TRUE(test::wait_until([&] { return !output.restore_pending(); }, kSlow));
    EXPECT_EQ(sway_.clipboard_types(), std::vector<std::string>{"image/png"});
    const std::optional<std::string> back = sway_.clipboard("image/png");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), png.size());
    EXPECT_TRUE(*back == png) << "the restored image differs";
}

TEST_F(WaylandPaste, AnotherKeyboardLayoutStillPastes) {
    WaylandTextOutput output;
    // Set while the virtual keyboard exists: sway gives it that layout as well.
    for (const char* layout : {"de", "ru", "\"ru,us\""}) {
        SCOPED_TRACE(layout);
        const test::ProcessResult r = sway_.swaymsg({"input", "type:keyboard", "xkb_layout", layout});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const Target* t : {&kGtk, &kQt}) {
            SCOPED_TRACE(t->name);
            EXPECT_EQ(paste_into(output, *t, "layout проверка"), "layout проверка");
        }
    }
}

// xterm through XWayland pastes the primary selection with Shift+Insert: the
// app id the compositor reports for it is its X class.
TEST(WaylandXWayland, AnXTermGetsShiftInsertAndThePrimarySelection) {
    SwaySession sway(SwaySession::Options{.xwayland = true});
    ASSERT_TRUE(sway.ok()) << sway.failure();
    test::TempDir dir;
    const std::string out = (dir.path() / "out").string();
    WaylandTextOutput output;
    ChildProcess xterm =
        sway.start_client({"xterm", "-e", "sh", "-c",
                           "IFS= read -r line; printf %s \"$line\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out});
    ASSERT_TRUE(xterm.started()) << xterm.start_error();
    ASSERT_TRUE(sway.wait_for_focus("XTerm", kSlow))
        << "focused: '" << sway.focused_app_id() << "'; xterm: " << (xterm.stop(), xterm.err()) << sway.log();
    ASSERT_TRUE(test::wait_until([&] { return !output.focused_app_id().empty(); }, kSlow));
    EXPECT_EQ(paste_keystroke_for_app_id(output.focused_app_id()), PasteKeystroke::ShiftInsert)
        << output.focused_app_id();
    ASSERT_TRUE(output.paste_text("through XWayland 中文", true).ok());
    EXPECT_TRUE(sway.type({"-k", "Return", "-k", "Shift_L"}));
    EXPECT_TRUE(test::wait_until([&] { return test::read_text(out) == "through XWayland 中文"; }, kSlow))
        << "xterm got: '" << test::read_text(out) << "'";
}

// ---------------------------------------------------------------------------
// The clipboard around the paste

TEST_F(WaylandPaste, WithoutRestoreTheDictatedTextStays) {
    ASSERT_TRUE(sway_.copy(kPrevious));
    WaylandTextOutput output;
    ASSERT_TRUE(output.paste_text("kept on the clipboard", false).ok());
    EXPECT_FALSE(output.restore_pending());
    EXPECT_EQ(sway_.clipboard(), "kept on the clipboard");
    for (const char* mime : {"UTF8_STRING", "TEXT", "STRING", "text/plain"}) {
        EXPECT_EQ(sway_.clipboard(mime), "kept on the clipboard") << mime;
    }
}

// Nobody has the focus, so nobody fetches the text: it stays on offer until the
// bound, then the previous content comes back; unless somebody copies meanwhile.
// (Wayland does not say who reads: any read after the keystroke, wl-paste's too,
// counts as the target's, so the test reads nothing before the restore.)
TEST_F(WaylandPaste, UnfetchedTextIsRestoredAtTheBoundUnlessAnotherProgramCopiedMeanwhile) {
    struct Case {
        const char* name;
        bool copy_meanwhile;
    };
    for (const Case& c : {Case{"nobody copies", false}, Case{"another program copies", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sway_.copy(kPrevious));
        WaylandTextOutput output(ClipboardBounds{.restore_at_most = 5s});
        ASSERT_TRUE(output.paste_text("first", true).ok());
        // A second paste before the first came back keeps the same previous content.
        ASSERT_TRUE(output.paste_text("second", true).ok());
        EXPECT_TRUE(output.restore_pending());
        if (c.copy_meanwhile) {
            ASSERT_TRUE(sway_.copy("theirs"));
        }
        ASSERT_TRUE(test::wait_until([&] { return !output.restore_pending(); }, kSlow));
        EXPECT_EQ(sway_.clipboard(), c.copy_meanwhile ? "theirs" : kPrevious);
    }
}

// The text put on the clipboard on purpose (the tray's copy of the last result)
// while a restore is still to come is what stays.
TEST_F(WaylandPaste, ATextSetOnPurposeIsNotUndoneByAPendingRestore) {
    ASSERT_TRUE(sway_.copy(kPrevious));
    WaylandTextOutput output(ClipboardBounds{.restore_at_most = 3s});
    ASSERT_TRUE(output.paste_text("pasted", true).ok());
    ASSERT_TRUE(output.restore_pending());
    ASSERT_TRUE(output.copy_text("copied on purpose").ok());
    EXPECT_FALSE(output.restore_pending());
    EXPECT_EQ(sway_.clipboard(), "copied on purpose");
}

TEST_F(WaylandPaste, PreviousContentTooLargeOrTooSlowIsReportedAndTheTextStays) {
    struct Case {
        const char* name;
        ClipboardBounds bounds;
        bool stall_owner;
    };
    const std::string big(3 * 1024 * 1024, 'x');
    for (const Case& c : {Case{"beyond the budget", {.save_budget = 1024 * 1024}, false},
                          Case{"owner stops answering", {.save_idle = 1s}, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sway_.copy(big, "image/x-big"));
        std::optional<pid_t> stopped;
        if (c.stall_owner) {
            // The real owner, stopped: it takes requests but never writes.
            stopped = sway_.copier_pid();
            ASSERT_EQ(::kill(*stopped, SIGSTOP), 0);
        }
        WaylandTextOutput output(c.bounds);
        std::vector<std::string> told;
        output.on_clipboard_lost([&](const std::string& title, const std::string& message) {
            told.push_back(title);
            told.push_back(message);
        });
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(output.paste_text("dictated", true).ok());
        const auto took = std::chrono::steady_clock::now() - begin;
        if (stopped) ::kill(*stopped, SIGCONT);
        EXPECT_EQ(told, (std::vector<std::string>{kClipboardLostTitle, kClipboardLostMessage}));
        EXPECT_FALSE(output.restore_pending());
        EXPECT_EQ(sway_.clipboard(), "dictated");
        std::printf("[ measured ] %s: paste took %lld ms\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

TEST_F(WaylandPaste, ClipboardTextIsReadAndWrittenWithoutFocus) {
    WaylandTextOutput output;
    const Result<std::string> empty = output.get_clipboard_text();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "Failed to get clipboard text");

    struct Case {
        const char* name;
        std::string text;
    };
    for (const Case& c : {Case{"ascii", "plain words"}, Case{"cjk", "中文剪贴板"}, Case{"emoji", "🎉 party"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sway_.copy(c.text));
        const Result<std::string> got = output.get_clipboard_text();
        ASSERT_TRUE(got.ok()) << got.error().full();
        EXPECT_EQ(*got, c.text);
        ASSERT_TRUE(output.set_clipboard_text(c.text + " (ours)").ok());
        EXPECT_EQ(sway_.clipboard(), c.text + " (ours)");
        EXPECT_EQ(output.get_clipboard_text().value_or("(error)"), c.text + " (ours)");
    }
}

}  // namespace
}  // namespace sotto::output
