// The paste keystroke through the RemoteDesktop portal: the real xdg-desktop-portal
// on a private bus with the stand-in desktop backend remote_desktop_backend.py
// behind it, which stands for KWin's or mutter's; and a whole paste on a headless
// sway, where the backend types what it is told with wtype, as KDE does it
// (clipboard through data control, keystroke through the portal).
#include "output/platform/wayland_portal_keyboard.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/qt_events.hpp"
#include "support/records.hpp"
#include "support/test_support.hpp"
#ifdef SOTTO_PORTAL_KEYBOARD_SWAY
#include "output/platform/wayland_output.hpp"
#include "support/sway_session.hpp"
#endif

namespace sotto::output {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::PrivateBus;
using test::TempDir;
using test::wait_until;

const auto kBound = 20s * SOTTO_TEST_SLOWDOWN;
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.sottotest";
constexpr const char* kControl = "org.sotto.test.RemoteDesktopBackend";

// Waits for `cond` while pumping the Qt events, as the main loop does.
bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kBound) {
    return sotto::test::pump_until(cond, timeout);
}

// The private bus with the real portal (unless left out) in front of the
// stand-in backend (unless left out), and the connections the test talks on.
class RemoteDesktop {
public:
    struct Setup {
        bool portal = true;
        bool backend = true;
        std::vector<std::string> backend_args{};
    };
    // The stand-in playing a portal of RemoteDesktop version 2 as well, which
    // Debian 12 lacks (its 1.16 is version 1): for the kept grant.
    static Setup version_2(std::vector<std::string> args = {}) {
        args.push_back("--frontend");
        return {.portal = false, .backend = true, .backend_args = std::move(args)};
    }

    explicit RemoteDesktop(const Setup& setup) : bus_(options(setup, record_)) {
        // (a stand-in that plays the portal too takes its place)
        static std::atomic<int> serial{0};
        const int n = ++serial;
        if (!bus_.ok()) return;
        control_name_ = "portal_keyboard_control_" + std::to_string(n);
        client_name_ = "portal_keyboard_client_" + std::to_string(n);
        control_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(bus_.address()), QString::fromStdString(control_name_)));
    }
    ~RemoteDesktop() {
        control_.reset();
        if (!control_name_.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(control_name_));
        if (!client_name_.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(client_name_));
    }

    bool ready() const { return bus_.ok() && control_ && control_->isConnected(); }
    std::string logs() const { return bus_.failure() + "\n" + bus_.logs(); }
    const std::string& address() const { return bus_.address(); }

    QDBusConnection client() const {
        return QDBusConnection::connectToBus(QString::fromStdString(bus_.address()),
                                             QString::fromStdString(client_name_));
    }

    std::vector<nlohmann::json> records() const { return test::read_json_lines(record_); }
    std::vector<nlohmann::json> records_of(const std::string& call) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : records()) {
            if (r.value("call", "") == call) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.value("call", ""));
        return out;
    }
    bool wait_for_calls(const std::string& call, std::size_t n) const {
        return wait_until([&] { return records_of(call).size() >= n; }, kBound);
    }
    // The (name, state) key events the backend received, in order.
    std::vector<std::pair<std::string, int>> keys() const {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& r : records_of("NotifyKeyboardKeysym")) {
            out.emplace_back(r.value("name", ""), r.value("state", -1));
        }
        return out;
    }

    void stop_portal() { bus_.stop_portal(); }
    // The portal takes a key event and forwards it to the desktop on its own time
    // (1.16 answers before the desktop has it): waits until `n` have arrived.
    bool wait_for_keys(std::size_t n) const {
        return wait_until([&] { return keys().size() >= n; }, kBound);
    }
    unsigned close_sessions() { return control("CloseSessions").arguments().value(0).toUInt(); }
    std::size_t open_sessions() {
        return qdbus_cast<QList<QDBusObjectPath>>(control("Sessions").arguments().value(0)).size();
    }

private:
    static PrivateBus::Options options(const Setup& setup, const std::filesystem::path& record) {
        PrivateBus::Options o{.portal = setup.portal};
        if (setup.backend) {
            std::vector<std::string> argv = {
                "/usr/bin/python3", std::string(SOTTO_SOURCE_DIR) + "/tests/output/remote_desktop_backend.py",
                "--name",           kBackendName,
                "--record",         record.string()};
            argv.insert(argv.end(), setup.backend_args.begin(), setup.backend_args.end());
            o.services.push_back({.argv = argv,
                                  .portal_name = kBackendName,
                                  .portal_interfaces = {"org.freedesktop.impl.portal.RemoteDesktop"}});
        }
        return o;
    }

    QDBusMessage control(const char* method) {
        return control_->call(QDBusMessage::createMethodCall(kBackendName, "/org/sotto/test", kControl, method),
                              QDBus::Block, 10000);
    }

    TempDir dir_;
    std::filesystem::path record_ = dir_.path() / "calls.jsonl";
    PrivateBus bus_;
    std::string control_name_;
    std::string client_name_;
    std::unique_ptr<QDBusConnection> control_;
};

class PortalKeyboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_output_portal_keyboard";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);  // for the process
    }
    TempDir home_;
    std::filesystem::path token_file_ = home_.path() / "config/sotto/remote-desktop-token";
};

// The first start asks for the keyboard alone and gets it; the portal of this
// machine (1.16, RemoteDesktop version 1) hands out no restore token, so none is
// kept and the next start asks again.
TEST_F(PortalKeyboardTest, StartsForTheKeyboardAloneAndAsksEachStartOnThisPortal) {
    RemoteDesktop desktop({});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    {
        LogCapture log;
        PortalKeyboard keyboard(desktop.client(), {.token_file = token_file_});
        EXPECT_FALSE(keyboard.started());
        const Status started = keyboard.start();
        ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();
        EXPECT_TRUE(keyboard.started());
        EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"CreateSession", "SelectDevices", "Start"}));
        const auto select = desktop.records_of("SelectDevices");
        ASSERT_EQ(select.size(), 1u);
        // Keyboard only; version 1 knows no persist_mode or restore_token.
        EXPECT_EQ(select[0]["options"], nlohmann::json::parse(R"({"types": 1})")) << select[0].dump();
        EXPECT_EQ(desktop.records_of("Start")[0]["asked"], true);
        EXPECT_TRUE(
            log.contains("INFO  sotto::output] Paste keystroke through the RemoteDesktop portal (version 1): keyboard "
                         "granted, the desktop asks again on the next start"))
            << log.text();
        EXPECT_FALSE(std::filesystem::exists(token_file_));
        EXPECT_EQ(desktop.open_sessions(), 1u);
    }
    // Gone with the object.
    ASSERT_TRUE(desktop.wait_for_calls("Close", 1)) << desktop.logs();
    EXPECT_EQ(desktop.open_sessions(), 0u);

    PortalKeyboard again(desktop.client(), {.token_file = token_file_});
    const Status started = again.start();
    ASSERT_TRUE(started) << started.error().full();
    const auto starts = desktop.records_of("Start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["asked"], true);
}

// Each keystroke as keysyms: modifiers down in order, the key down and up,
// modifiers up in reverse; from another thread than the main one, as the paste
// calls it.
TEST_F(PortalKeyboardTest, SendsEachKeystrokeAsKeysyms) {
    RemoteDesktop desktop({});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    PortalKeyboard keyboard(desktop.client(), {});
    const Status started = keyboard.start();
    ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();

    using Keys = std::vector<std::pair<std::string, int>>;
    const std::pair<PasteKeystroke, Keys> cases[] = {
        {PasteKeystroke::ControlV, {{"Control_L", 1}, {"v", 1}, {"v", 0}, {"Control_L", 0}}},
        {PasteKeystroke::ControlShiftV,
         {{"Control_L", 1}, {"Shift_L", 1}, {"v", 1}, {"v", 0}, {"Shift_L", 0}, {"Control_L", 0}}},
        {PasteKeystroke::ShiftInsert, {{"Shift_L", 1}, {"Insert", 1}, {"Insert", 0}, {"Shift_L", 0}}},
    };
    Keys expected;
    for (const auto& [keystroke, keys] : cases) {
        SCOPED_TRACE(static_cast<int>(keystroke));
        Status sent = Error("not sent");
        std::thread paster([&, keystroke = keystroke] { sent = keyboard.send(keystroke); });
        paster.join();
        ASSERT_TRUE(sent) << sent.error().full() << "\n" << desktop.logs();
        expected.insert(expected.end(), keys.begin(), keys.end());
        EXPECT_TRUE(desktop.wait_for_keys(expected.size())) << desktop.logs();
        EXPECT_EQ(desktop.keys(), expected);
    }
}

// Each way of not getting the keyboard ends start() with a clear error, in
// bounded time, with no session left open; send() then fails too.
TEST_F(PortalKeyboardTest, FailuresGiveAClearError) {
    struct Case {
        const char* name;
        RemoteDesktop::Setup setup;
        std::chrono::milliseconds answer_bound;
        std::string message;
        std::string cause;  // within the full text
        bool session_made;
    };
    // clang-format off
    const Case cases[] = {
        {"no portal on the bus", {.portal = false, .backend = false}, 10s,
         "No desktop portal on the session bus (org.freedesktop.portal.Desktop)",
         "org.freedesktop.DBus.Error.ServiceUnknown", false},
        {"a portal without a RemoteDesktop backend", {.backend = false}, 10s,
         "The desktop portal offers no remote control of the keyboard (no org.freedesktop.portal.RemoteDesktop)",
         "", false},
        {"the user declines", {.backend_args = {"--start", "decline"}}, 10s,
         "The user declined the remote control of the keyboard (Start was cancelled)", "", true},
        {"the desktop never answers Start", {.backend_args = {"--start", "silent"}}, 2s,
         "The desktop portal did not answer Start within 2 s", "", true},
        {"the desktop grants the pointer alone", {.backend_args = {"--start", "no-keyboard"}}, 10s,
         "The desktop granted no keyboard to the remote control (devices 2)", "", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteDesktop desktop(c.setup);
        ASSERT_TRUE(desktop.ready()) << desktop.logs();
        LogCapture log;
        // Start waits as long for the user's answer as for the portal's here.
        PortalKeyboard keyboard(
            desktop.client(),
            {.answer_bound = c.answer_bound, .user_bound = c.answer_bound, .token_file = token_file_});
        const auto begin = std::chrono::steady_clock::now();
        const Status started = keyboard.start();
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), c.message) << started.error().full();
        EXPECT_NE(started.error().full().find(c.cause), std::string::npos) << started.error().full();
        // Well before the portal's own 25 s call time-out would have answered.
        EXPECT_LT(took, c.answer_bound + 10s) << std::chrono::duration<double>(took).count();
        EXPECT_FALSE(keyboard.started());
        EXPECT_TRUE(log.contains("WARN  sotto::output] No paste keystroke through the RemoteDesktop portal: " +
                                 started.error().full()))
            << log.text();
        const Status sent = keyboard.send(PasteKeystroke::ControlV);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), "The remote control of the keyboard is not started");
        if (c.session_made) {
            EXPECT_TRUE(desktop.wait_for_calls("Close", 1)) << desktop.logs();
            EXPECT_EQ(desktop.open_sessions(), 0u);
            EXPECT_EQ(desktop.keys().size(), 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(token_file_));
    }
}

// The session ends from the other side: the desktop closes it (the user revoked
// it) or the portal leaves the bus. Seen from the event loop; send() then says so
// rather than typing nothing, and a new start asks the desktop anew.
TEST_F(PortalKeyboardTest, SessionEndedByTheDesktopMakesSendFail) {
    struct Case {
        const char* name;
        bool portal_leaves;
        std::string message;
    };
    const Case cases[] = {
        {"the desktop closes the session", false, "The desktop closed the remote control of the keyboard"},
        {"the portal leaves the bus", true, "The desktop portal left the session bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteDesktop desktop({});
        ASSERT_TRUE(desktop.ready()) << desktop.logs();
        PortalKeyboard keyboard(desktop.client(), {});
        const Status started = keyboard.start();
        ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();
        ASSERT_TRUE(keyboard.send(PasteKeystroke::ControlV));

        LogCapture log;
        if (c.portal_leaves) {
            desktop.stop_portal();
        } else {
            ASSERT_EQ(desktop.close_sessions(), 1u);
        }
        ASSERT_TRUE(pump_until([&] { return !keyboard.started(); })) << desktop.logs();
        const Status sent = keyboard.send(PasteKeystroke::ControlV);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), c.message);
        EXPECT_TRUE(log.contains("WARN  sotto::output] " + c.message + ": the paste keystroke can no longer be typed"))
            << log.text();
        ASSERT_TRUE(desktop.wait_for_keys(4));
        EXPECT_EQ(desktop.keys().size(), 4u);  // the first keystroke alone
        if (c.portal_leaves) continue;

        const Status restarted = keyboard.start();
        ASSERT_TRUE(restarted) << restarted.error().full();
        EXPECT_EQ(desktop.records_of("Start").size(), 2u);
        EXPECT_TRUE(keyboard.send(PasteKeystroke::ControlV));
        EXPECT_TRUE(desktop.wait_for_keys(8));
        EXPECT_EQ(desktop.keys().size(), 8u);
    }
}

// As the program makes it: on the session bus of the environment.
TEST_F(PortalKeyboardTest, OnTheSessionBusOfTheEnvironment) {
    RemoteDesktop desktop({});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop.address());
    PortalKeyboard keyboard({});
    const Status started = keyboard.start();
    ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();
    EXPECT_TRUE(keyboard.send(PasteKeystroke::ShiftInsert));
    EXPECT_TRUE(desktop.wait_for_keys(4));
    EXPECT_EQ(desktop.keys().size(), 4u);
}

std::string mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// Where the portal can keep the grant: asked to persist, the first start asks the
// user and the token is kept, private to the user and written whole; the next
// start hands it back and the desktop answers without asking, and the token,
// good for one start, is replaced by the new one. The token never reaches the log.
TEST_F(PortalKeyboardTest, KeepsTheGrantWhereThePortalCan) {
    RemoteDesktop desktop(RemoteDesktop::version_2());
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    std::string first_token;
    {
        LogCapture log;
        PortalKeyboard keyboard(desktop.client(), {.token_file = token_file_});
        const Status started = keyboard.start();
        ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();
        const auto select = desktop.records_of("SelectDevices");
        ASSERT_EQ(select.size(), 1u);
        EXPECT_EQ(select[0]["options"], nlohmann::json::parse(R"({"types": 1, "persist_mode": 2})"))
            << select[0].dump();
        EXPECT_EQ(desktop.records_of("Start").back()["asked"], true);
        first_token = test::read_text(token_file_);
        ASSERT_EQ(first_token.size(), 37u) << first_token;  // a UUID and a line feed
        EXPECT_EQ(mode_of(token_file_), "0600");
        EXPECT_EQ(mode_of(token_file_.parent_path()), "0700");
        EXPECT_EQ(mode_of(token_file_.parent_path().parent_path()), "0700");
        EXPECT_TRUE(
            log.contains("INFO  sotto::output] Paste keystroke through the RemoteDesktop portal (version 2): "
                         "keyboard granted, the grant kept for the next start"))
            << log.text();
        EXPECT_FALSE(log.contains(first_token.substr(0, 36))) << log.text();
        // Nothing but the token is left in the folder (no temporary file).
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(token_file_.parent_path())) ++files;
        EXPECT_EQ(files, 1u);
    }
    PortalKeyboard again(desktop.client(), {.token_file = token_file_});
    const Status started = again.start();
    ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();
    const auto select = desktop.records_of("SelectDevices");
    ASSERT_EQ(select.size(), 2u);
    EXPECT_TRUE(select[1]["options"].contains("restore_data")) << select[1].dump();
    EXPECT_EQ(desktop.records_of("Start").back()["asked"], false);
    const std::string second_token = test::read_text(token_file_);
    EXPECT_EQ(second_token.size(), 37u);
    EXPECT_NE(second_token, first_token);
    EXPECT_TRUE(again.send(PasteKeystroke::ControlV));
    EXPECT_TRUE(desktop.wait_for_keys(4));
    EXPECT_EQ(desktop.keys().size(), 4u);
}

// A token the portal or the desktop no longer takes does not stop the start:
// the desktop asks anew, and the new grant is kept.
TEST_F(PortalKeyboardTest, AStaleTokenOnlyMakesTheDesktopAskAgain) {
    struct Case {
        const char* name;
        std::vector<std::string> backend_args;
        bool token_of_this_desktop;  // else a token the portal never handed out
    };
    const Case cases[] = {
        {"a token the portal does not know", {}, false},
        {"the desktop forgot the grant", {"--forget"}, true},
        {"the desktop fails the kept grant", {"--fail-restore"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(token_file_);
        RemoteDesktop desktop(RemoteDesktop::version_2(c.backend_args));
        ASSERT_TRUE(desktop.ready()) << desktop.logs();
        if (c.token_of_this_desktop) {
            PortalKeyboard first(desktop.client(), {.token_file = token_file_});
            ASSERT_TRUE(first.start());
        } else {
            test::write_text(token_file_, "0b1e5c1a-5e1d-4c3b-9a0d-5ca1ab1e0000\n");
        }
        const std::string stale = test::read_text(token_file_);
        ASSERT_FALSE(stale.empty());
        PortalKeyboard keyboard(desktop.client(), {.token_file = token_file_});
        const Status started = keyboard.start();
        ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();
        EXPECT_EQ(desktop.records_of("Start").back()["asked"], true);
        EXPECT_EQ(desktop.open_sessions(), 1u);  // a failed one is closed
        const std::string kept = test::read_text(token_file_);
        EXPECT_EQ(kept.size(), 37u) << kept;
        EXPECT_NE(kept, stale);
        EXPECT_TRUE(keyboard.send(PasteKeystroke::ControlV));
    }
}

#ifdef SOTTO_PORTAL_KEYBOARD_SWAY
// A whole paste as on KDE: the clipboard through data control, the keystroke
// through the portal, which the stand-in backend types into sway with wtype as
// KWin would. No virtual keyboard of ours joins the seat; each target gets its
// own keystroke, and the previous clipboard text comes back.
TEST_F(PortalKeyboardTest, PastesIntoFootAndAGtkEntryOnSway) {
    const auto slow = std::chrono::milliseconds(30'000 * SOTTO_TEST_SLOWDOWN);
    test::SwaySession sway;
    ASSERT_TRUE(sway.ok()) << sway.failure();
    RemoteDesktop desktop({.backend_args = {"--type-with-wtype"}});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    PortalKeyboard keyboard(desktop.client(), {});
    const Status started = keyboard.start();
    ASSERT_TRUE(started) << started.error().full() << "\n" << desktop.logs();
    WaylandTextOutput output({.restore_at_most = 4 * slow}, [&](PasteKeystroke k) { return keyboard.send(k); });
    ASSERT_TRUE(output.can_paste()) << sway.log();
    const test::ProcessResult inputs = sway.swaymsg({"-t", "get_inputs"});
    EXPECT_EQ(inputs.out.find("virtual_keyboard"), std::string::npos) << inputs.out;

    // Both show what they received without a further key (a fresh wtype keyboard
    // right after another loses keys now and then): the shell reads the bytes
    // from a raw terminal, the GTK entry writes its text on every change.
    const std::string text = "今天天气很好 — pasted through the portal";
    struct Target {
        const char* app_id;
        std::vector<std::string> argv;  // "OUT" becomes the file it writes to
        const char* keystroke;          // as wtype typed it
    };
    const Target targets[] = {
        {"foot",
         {"foot", "--", "sh", "-c",
          "stty -icanon -echo min 1 && : > \"$0.ready\" && dd bs=1 count=" + std::to_string(text.size()) +
              " of=\"$0.tmp\" 2>/dev/null && mv \"$0.tmp\" \"$0\"",
          "OUT"},
         "-k Shift_L -M ctrl -M shift -P v -p v -m shift -m ctrl -k Shift_R"},
        {"gtk_paste_target.py",
         {"/usr/bin/python3", SOTTO_SOURCE_DIR "/tests/support/gtk_paste_target.py", "dictation", "OUT"},
         "-k Shift_L -M ctrl -P v -p v -m ctrl -k Shift_R"},
    };
    const std::string previous = "what the user had copied";
    int n = 0;
    for (const auto& t : targets) {
        SCOPED_TRACE(t.app_id);
        const std::string out = (home_.path() / ("out-" + std::to_string(++n))).string();
        std::vector<std::string> argv = t.argv;
        for (auto& a : argv) {
            if (a == "OUT") a = out;
        }
        ASSERT_TRUE(sway.copy(previous));
        test::ChildProcess target = sway.start_client(argv, {{"GDK_BACKEND", "wayland"}});
        ASSERT_TRUE(target.started()) << target.start_error();
        ASSERT_TRUE(sway.wait_for_focus(t.app_id, slow)) << sway.focused_app_id() << "\n" << sway.log();
        // Ready to read: the terminal is raw, or the entry has written its empty text.
        ASSERT_TRUE(
            wait_until([&] { return std::filesystem::exists(out + ".ready") || std::filesystem::exists(out); }, slow));
        LogCapture log;
        const auto begin = std::chrono::steady_clock::now();
        const Status pasted = output.paste_text(text, true);
        ASSERT_TRUE(pasted) << pasted.error().full() << "\n" << desktop.logs();
        ASSERT_TRUE(desktop.wait_for_calls("typed", static_cast<std::size_t>(n))) << desktop.logs();
        const auto typed = desktop.records_of("typed");
        ASSERT_EQ(typed.size(), static_cast<std::size_t>(n)) << desktop.logs();
        std::string args;
        for (const auto& a : typed.back()["argv"]) args += (args.empty() ? "" : " ") + a.get<std::string>();
        EXPECT_EQ(args, std::string("wtype ") + t.keystroke);
        EXPECT_EQ(typed.back()["exit_code"], 0) << typed.back().dump();
        EXPECT_TRUE(wait_until([&] { return test::read_text(out) == text; }, slow)) << test::read_text(out);
        // Back after the target's read, not at the restore bound (far off here).
        // Waited for without reading the clipboard: each read of ours would count
        // as another fetch of the pasted text and put the restore off.
        EXPECT_TRUE(wait_until([&] { return !output.restore_pending(); }, slow));
        std::printf("[ measured ] %s: the previous clipboard text back %lld ms after the paste began\n", t.app_id,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                            .count()));
        EXPECT_EQ(sway.clipboard(), previous);
        EXPECT_FALSE(log.contains("Nobody fetched the pasted text in time")) << log.text();
        target.stop();
    }
}
#endif

}  // namespace
}  // namespace sotto::output
