// Whole dictations on a headless sway without XWayland, as a sway user makes
// them: the real program started with no X display, the chord a sway binding of
// F9 that runs `sotto --ptt`, F9 held on a virtual keyboard (wtype) while recorded
// speech plays into the microphone, the bundled server (PocketSphinx) started by
// the program itself, and the words pasted into Wayland-native windows: a GTK
// entry (zenity) and a terminal (foot). What the user had copied, text or an
// image, is on the clipboard again afterwards.

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/wayland_e2e_desktop.hpp"

namespace sotto::test {
namespace {

namespace fs = std::filesystem;
using User = WaylandE2eDesktop::User;

const std::string kSwayDesktopLine =
    "INFO  sotto] Desktop: wayland (sway), chord: compositor binding (sotto --ptt), paste: data-control + virtual "
    "keyboard";

const std::string kEnglishPocketsphinx = "[api]\nlanguage = \"en-US\"\nlocal_model = \"pocketsphinx\"\n";

// A 2x1 PNG: NUL bytes, bytes above 0x7f and a CR LF pair, all of which a text
// round trip would damage.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\xf4\x22\x7f\x8a\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xd0\x50"
    "\xcf\xcb\xc5\xc0\x00\x00\x0d\xce\x02\x16\x1b\xbf\x11\xf3\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42"
    "\x60\x82",
    74);

// A shell in foot that writes the line it reads to `out` (whole, once read).
std::vector<std::string> foot_reading_into(const fs::path& out) {
    return {
        "foot",      "--", "sh", "-c", "IFS= read -r line; printf %s \"$line\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
        out.string()};
}

class SwayDictation : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Two dictations of the whole instrumented program took over 12 minutes here;
        // its Wayland parts run under ThreadSanitizer in test_output_wayland and
        // test_ptt_sway.
        GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    }

    void start(const std::string& toml, const std::string& bindings) {
        if (!fs::exists("/usr/bin/sway")) GTEST_SKIP() << "sway is not installed";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run sway's commands and the program as one user (nobody)";
        ASSERT_TRUE(d.start({.extra_config = bindings}, toml));
    }

    // The program, nobody's like sway and its bindings, up and listening.
    void start_program() {
        program = d.start_sotto(User::Nobody, "sway");
        ASSERT_TRUE(program.started()) << program.start_error();
        wait_program_ready();
    }

    void wait_program_ready() {
        ASSERT_TRUE(d.wait_logged("Push-to-talk commands accepted at " + d.desktop().runtime_dir().string(), 60))
            << d.diagnostics();
        EXPECT_TRUE(d.wait_logged(kSwayDesktopLine, 10)) << d.diagnostics();
        ASSERT_TRUE(d.wait_logged("Bundled recognition server is ready at", 120)) << d.diagnostics();
    }

    // F9 held on a virtual keyboard while the speech plays, then let go (its keys
    // go up with the keyboard); one more dictation in the history.
    void dictate_holding_f9(std::size_t nth) {
        ChildProcess held = d.desktop().start_client({"wtype", "-s", "300", "-P", "F9", "-s", "600000", "-p", "F9"});
        ASSERT_TRUE(held.started()) << held.start_error();
        ASSERT_TRUE(d.wait_count("INFO  sotto] Recording started", nth, 30)) << d.diagnostics();
        ASSERT_TRUE(d.speak()) << d.pulse.log();
        // Still held: a release fired early would have stopped the recording.
        EXPECT_EQ(d.count("INFO  sotto] Recording stopped"), nth - 1) << d.diagnostics();
        EXPECT_TRUE(held.running()) << "wtype ended early";
        held.stop();
        ASSERT_TRUE(d.wait_history(nth, 90)) << d.diagnostics();
    }

    // The target ends its line: its text is then complete. GTK takes no shortcut
    // on the highest keycode of wtype's keymap: a Shift after the Return is there.
    void press_return() { EXPECT_TRUE(d.desktop().type({"-k", "Return", "-k", "Shift_L"})); }

    void stop_program() {
        // SIGTERM to the program alone, as a session's end sends it.
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        const std::optional<int> status = program.wait_exit(WaylandE2eDesktop::slow(30));
        EXPECT_EQ(status, 0) << d.diagnostics();
        EXPECT_TRUE(d.logged("INFO  sotto] Platform quit signal received, shutting down")) << d.diagnostics();
        program.stop();
    }

    WaylandE2eDesktop d;
    ChildProcess program;
};

TEST_F(SwayDictation, HeldF9PastesIntoAGtkEntryAndIntoFootAndTheClipboardComesBack) {
    start(kEnglishPocketsphinx,
          ptt_binding("--no-repeat", "press", d.bindings_log) + ptt_binding("--release", "release", d.bindings_log));
    SwaySession& sway = d.desktop();

    // A GTK entry with the focus, and a text the user had copied.
    ChildProcess gtk = sway.start_client({"zenity", "--entry", "--title=dictation", "--text=dictation"});
    ASSERT_TRUE(sway.wait_for_focus("zenity", WaylandE2eDesktop::slow(30))) << sway.focused_app_id();
    const std::string previous = "what the user copied before";
    ASSERT_TRUE(sway.copy(previous));

    // The first start: the once-only prompt says that the chord needs a sway
    // binding, in a window of its own on the desktop; the user closes it and is
    // back in the entry.
    program = d.start_sotto(User::Nobody, "sway");
    ASSERT_TRUE(program.started()) << program.start_error();
    ASSERT_TRUE(d.wait_logged("WARN  sotto::platform] Accessibility permission not granted", 60)) << d.diagnostics();
    ASSERT_TRUE(sway.wait_for_focus("sotto", WaylandE2eDesktop::slow(30)))
        << "focused: '" << sway.focused_app_id() << "'\n"
        << d.diagnostics();
    ASSERT_TRUE(sway.type({"-s", "300", "-k", "Escape", "-k", "Shift_L"}));
    ASSERT_TRUE(sway.wait_for_focus("zenity", WaylandE2eDesktop::slow(30))) << sway.focused_app_id();
    wait_program_ready();
    dictate_holding_f9(1);
    // The program's windows (the overlay) never took the focus from the entry.
    EXPECT_EQ(sway.focused_app_id(), "zenity");
    press_return();
    ASSERT_EQ(gtk.wait_exit(WaylandE2eDesktop::slow(30)), 0) << gtk.err() << d.diagnostics();
    std::string in_gtk = gtk.out();
    if (!in_gtk.empty() && in_gtk.back() == '\n') in_gtk.pop_back();
    EXPECT_NE(lower(in_gtk).find("go forward"), std::string::npos) << "in the entry: '" << in_gtk << "'\n"
                                                                   << d.diagnostics();
    EXPECT_TRUE(sway.wait_for_clipboard(previous)) << "clipboard: " << sway.clipboard().value_or("(none)");
    EXPECT_EQ(read_text(d.bindings_log), "press 0\nrelease 0\n");

    // foot, with an image on the clipboard.
    ASSERT_TRUE(sway.copy(kPng, "image/png"));
    const fs::path in_foot = d.dir.path() / "foot.txt";
    ChildProcess foot = sway.start_client(foot_reading_into(in_foot));
    ASSERT_TRUE(sway.wait_for_focus("foot", WaylandE2eDesktop::slow(30))) << sway.focused_app_id();
    dictate_holding_f9(2);
    EXPECT_EQ(sway.focused_app_id(), "foot");
    press_return();
    ASSERT_TRUE(wait_until([&] { return fs::exists(in_foot); }, WaylandE2eDesktop::slow(30))) << d.diagnostics();
    EXPECT_NE(lower(read_text(in_foot)).find("go forward"), std::string::npos) << read_text(in_foot);
    EXPECT_TRUE(wait_until([&] { return sway.clipboard("image/png") == kPng; }, WaylandE2eDesktop::slow(20)))
        << "clipboard offers: " << ::testing::PrintToString(sway.clipboard_types());

    // The history has both, as pasted.
    const nlohmann::json entries = d.history_entries();
    ASSERT_EQ(entries.size(), 2u) << entries.dump();
    EXPECT_EQ(entries[0]["text"].get<std::string>(), in_gtk);
    EXPECT_EQ(entries[1]["text"].get<std::string>(), read_text(in_foot));
    for (const auto& e : entries) EXPECT_GT(e["duration_ms"].get<std::int64_t>(), 1000) << e.dump();
    EXPECT_EQ(d.count("ERROR"), 0u) << d.diagnostics();
    EXPECT_EQ(read_text(d.bindings_log), "press 0\nrelease 0\npress 0\nrelease 0\n");

    stop_program();
}

TEST_F(SwayDictation, ToggleModeOneTapStartsTheNextStops) {
    // Not the first start: the once-only keyboard prompt was dismissed before.
    start("[general]\naccessibility_prompt_shown = true\n" + kEnglishPocketsphinx + "[hotkey]\nmode = \"toggle\"\n",
          ptt_binding("", "toggle", d.bindings_log));
    SwaySession& sway = d.desktop();
    const fs::path in_foot = d.dir.path() / "foot.txt";
    ChildProcess foot = sway.start_client(foot_reading_into(in_foot));
    ASSERT_TRUE(sway.wait_for_focus("foot", WaylandE2eDesktop::slow(30))) << sway.focused_app_id();

    start_program();
    // A tap: F9 goes down on a virtual keyboard and stays down until the binding's
    // command has reached the program (a quick tap can reach sway before its new
    // keyboard has, on a loaded machine), then goes up with the keyboard.
    const auto tap = [&](std::size_t nth) {
        ChildProcess held = sway.start_client({"wtype", "-s", "300", "-P", "F9", "-s", "600000", "-p", "F9"});
        ASSERT_TRUE(held.started()) << held.start_error();
        ASSERT_TRUE(d.wait_count("INFO  sotto::ptt::platform] Push-to-talk command: toggle", nth, 30))
            << d.diagnostics();
        held.stop();
    };
    tap(1);
    ASSERT_TRUE(d.wait_count("INFO  sotto] Recording started", 1, 30)) << d.diagnostics();
    ASSERT_TRUE(d.speak()) << d.pulse.log();
    // The key went up long ago: in this mode that stops nothing.
    EXPECT_EQ(d.count("INFO  sotto] Recording stopped"), 0u) << d.diagnostics();
    tap(2);
    ASSERT_TRUE(d.wait_history(1, 90)) << d.diagnostics();
    press_return();
    ASSERT_TRUE(wait_until([&] { return fs::exists(in_foot); }, WaylandE2eDesktop::slow(30))) << d.diagnostics();
    EXPECT_NE(lower(read_text(in_foot)).find("go forward"), std::string::npos) << read_text(in_foot);
    EXPECT_EQ(d.count("INFO  sotto] Recording started"), 1u);
    EXPECT_EQ(d.count("INFO  sotto] Recording stopped"), 1u);
    EXPECT_EQ(read_text(d.bindings_log), "toggle 0\ntoggle 0\n");

    stop_program();
}

}  // namespace
}  // namespace sotto::test
