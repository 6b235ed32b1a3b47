// A dictation on a Wayland desktop that lets no program paste into another's
// window: headless weston offers neither data control nor a virtual keyboard.
// The real program starts there all the same, says in its desktop line why there
// is no paste, takes a dictation through `sotto --ptt` without hanging, keeps the
// text in the history, tells the user by a desktop notification (a stand-in
// notification service on a private session bus) and ends cleanly on SIGTERM.

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/wayland_e2e_desktop.hpp"
#include "support/private_bus.hpp"

namespace sotto::test {
namespace {

namespace fs = std::filesystem;
using User = WaylandE2eDesktop::User;

// A private session bus of `user` with a stand-in notification service that
// records every notification; `dir` is open to that user.
class NotificationBus {
public:
    NotificationBus(const fs::path& dir, User user)
        : record_(dir / "notify.jsonl"),
          bus_({.dir = dir,
                .run_as = WaylandE2eDesktop::as(user),
                .services = {{.argv = {"/usr/bin/python3",
                                       SOTTO_SOURCE_DIR "/tests/notification/notification_service.py", "--record",
                                       record_.string()}}},
                .bound = WaylandE2eDesktop::slow(20)}) {}
    bool ok() const { return bus_.ok(); }
    std::string failure() const { return bus_.failure() + "\n" + bus_.logs(); }
    const std::string& address() const { return bus_.address(); }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& j : read_json_lines(record_)) {
            if (j.is_object() && j.contains("body")) out.push_back(j["body"].get<std::string>());
        }
        return out;
    }

private:
    fs::path record_;
    PrivateBus bus_;
};

TEST(WestonDictation, NoPasteOfferedTheTextStaysInTheHistoryAndTheUserIsTold) {
    if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "weston is not installed";
    WaylandE2eDesktop d;
    ASSERT_TRUE(d.start({.compositor = SwaySession::Compositor::Weston},
                        // Not the first start: the once-only keyboard prompt was dismissed before.
                        "[general]\naccessibility_prompt_shown = true\n"
                        "[api]\nlanguage = \"en-US\"\nlocal_model = \"pocketsphinx\"\n"));
    // Everything as one user, nobody, as on sway: weston's runtime folder is
    // nobody's, and the program keeps its lock and socket only in its own user's.
    NotificationBus notifications(d.open.path(), User::Nobody);
    ASSERT_TRUE(notifications.ok()) << notifications.failure();

    ChildProcess program =
        d.start_sotto(User::Nobody, "weston", {{"DBUS_SESSION_BUS_ADDRESS", notifications.address()}});
    ASSERT_TRUE(program.started()) << program.start_error();
    ASSERT_TRUE(d.wait_logged("Push-to-talk commands accepted at", 60)) << d.diagnostics();
    // The desktop line names what weston lacks for the paste, and where the texts go.
    const std::string line_start =
        "INFO  sotto] Desktop: wayland (weston), chord: compositor binding (sotto --ptt), paste: none (the compositor "
        "lacks ";
    ASSERT_TRUE(d.wait_logged(line_start, 10)) << d.diagnostics();
    std::string desktop_line;
    for (const std::string& r : d.recs()) {
        if (r.rfind(line_start, 0) == 0) desktop_line = r;
    }
    EXPECT_NE(desktop_line.find("zwp_virtual_keyboard_manager_v1"), std::string::npos) << desktop_line;
    EXPECT_NE(desktop_line.find("data_control"), std::string::npos) << desktop_line;
    EXPECT_NE(desktop_line.find("): texts stay in the history"), std::string::npos) << desktop_line;
    ASSERT_TRUE(d.wait_logged("Bundled recognition server is ready at", 120)) << d.diagnostics();

    // Each command is answered in bounded time (run_process gives up otherwise).
    const ProcessResult pressed = d.ptt(User::Nobody, "press");
    ASSERT_EQ(pressed.exit_code, 0) << pressed.err << d.diagnostics();
    ASSERT_TRUE(d.wait_count("INFO  sotto] Recording started", 1, 30)) << d.diagnostics();
    ASSERT_TRUE(d.speak()) << d.pulse.log();
    const ProcessResult released = d.ptt(User::Nobody, "release");
    ASSERT_EQ(released.exit_code, 0) << released.err << d.diagnostics();

    // The text is kept and the user told where it is.
    ASSERT_TRUE(d.wait_history(1, 90)) << d.diagnostics();
    const nlohmann::json entries = d.history_entries();
    const std::string text = entries[0]["text"].get<std::string>();
    EXPECT_NE(lower(text).find("go forward"), std::string::npos) << text;
    EXPECT_TRUE(d.logged("ERROR sotto] Failed to paste text: ")) << d.diagnostics();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string& b : notifications.bodies()) {
                if (b.find("无法自动粘贴到当前窗口") != std::string::npos) return true;
            }
            return false;
        },
        WaylandE2eDesktop::slow(20)))
        << ::testing::PrintToString(notifications.bodies()) << d.diagnostics();

    // Not stuck after the failed paste: the next command is taken at once.
    const ProcessResult again = d.ptt(User::Nobody, "press");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(d.wait_count("INFO  sotto] Recording started", 2, 30)) << d.diagnostics();
    EXPECT_EQ(d.ptt(User::Nobody, "release").exit_code, 0);
    EXPECT_TRUE(d.wait_count("INFO  sotto] Recording stopped", 2, 30)) << d.diagnostics();

    // SIGTERM to the program alone, as a session's end sends it.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(WaylandE2eDesktop::slow(30)), 0) << d.diagnostics();
    EXPECT_TRUE(d.logged("INFO  sotto] Platform quit signal received, shutting down")) << d.diagnostics();
    EXPECT_TRUE(d.logged("Bundled recognition server stopped")) << d.diagnostics();
}

}  // namespace
}  // namespace sotto::test
