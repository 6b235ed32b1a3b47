// The chord through the GlobalShortcuts portal: the real xdg-desktop-portal on a
// private bus (dbus-daemon with nothing to start on demand), with the stand-in
// desktop backend portal_backend.py behind it, which stands for KDE's or GNOME's.
#include "hotkey/platform/wayland_portal_shortcuts.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "reports.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/qt_events.hpp"
#include "support/records.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sotto::hotkey::chord;
using sotto::hotkey::PortalShortcutsHotkey;
using sotto::hotkey::record;
using sotto::hotkey::reports;
using sotto::test::LogCapture;
using sotto::test::PrivateBus;
using sotto::test::TempDir;
using sotto::test::wait_until;

const auto kBound = 20s * SOTTO_TEST_SLOWDOWN;  // for what takes a second or two
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.sottotest";

// Waits for `cond` while pumping the Qt events, as the main loop does.
bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kBound) {
    return sotto::test::pump_until(cond, timeout);
}

// A private session bus, the real portal on it (unless left out) and the stand-in
// backend (unless left out), each started afresh.
class PortalDesktop {
public:
    struct Setup {
        bool portal = true;
        bool backend = true;
        std::vector<std::string> backend_args{};
    };

    explicit PortalDesktop(const Setup& setup) : bus_(options(setup, record_)) {
        static std::atomic<int> serial{0};
        const int n = ++serial;
        if (!bus_.ok()) return;
        control_name_ = "portal_test_control_" + std::to_string(n);
        client_name_ = "portal_test_client_" + std::to_string(n);
        control_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(qs(address()), qs(control_name_)));
        ready_ = control_->isConnected();
    }

    ~PortalDesktop() {
        control_.reset();
        if (!control_name_.empty()) QDBusConnection::disconnectFromBus(qs(control_name_));
        if (!client_name_.empty()) QDBusConnection::disconnectFromBus(qs(client_name_));
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return bus_.address(); }
    std::string logs() const { return bus_.failure() + "\n" + bus_.logs(); }

    // The connection the hotkey talks on.
    QDBusConnection client() const { return QDBusConnection::connectToBus(qs(address()), qs(client_name_)); }

    // The calls the backend received, by name, in order.
    std::vector<nlohmann::json> records() const { return sotto::test::read_json_lines(record_); }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.value("call", ""));
        return out;
    }
    bool wait_for_call(const std::string& name) const {
        return wait_until(
            [&] {
                const auto c = calls();
                return std::find(c.begin(), c.end(), name) != c.end();
            },
            kBound);
    }

    // The backend emits: Press/Release for every session with the shortcut bound
    // (the number of sessions), send_signal for one session whatever is bound.
    unsigned press(const std::string& id) { return control("Press", {qs(id)}); }
    unsigned release(const std::string& id) { return control("Release", {qs(id)}); }
    unsigned send_signal(const std::string& signal, const std::string& session, const std::string& id) {
        return control("Emit", {qs(signal), QVariant::fromValue(QDBusObjectPath(qs(session))), qs(id)});
    }
    std::vector<std::string> sessions() {
        QDBusMessage reply = control_->call(
            QDBusMessage::createMethodCall(kBackendName, "/org/sotto/test", "org.sotto.test.PortalBackend", "Sessions"),
            QDBus::Block, 10000);
        std::vector<std::string> out;
        for (const auto& p : qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0))) {
            out.push_back(p.path().toStdString());
        }
        return out;
    }

    void stop_portal() { bus_.stop_portal(); }

private:
    static QString qs(const std::string& s) { return QString::fromStdString(s); }

    static PrivateBus::Options options(const Setup& setup, const std::filesystem::path& record) {
        PrivateBus::Options o{.portal = setup.portal, .bound = kBound};
        if (setup.backend) {
            std::vector<std::string> argv = {
                "/usr/bin/python3", std::string(SOTTO_SOURCE_DIR) + "/tests/hotkey/portal_backend.py",
                "--name",           kBackendName,
                "--record",         record.string()};
            argv.insert(argv.end(), setup.backend_args.begin(), setup.backend_args.end());
            o.services.push_back({.argv = argv,
                                  .portal_name = kBackendName,
                                  .portal_interfaces = {"org.freedesktop.impl.portal.GlobalShortcuts"}});
        }
        return o;
    }

    unsigned control(const char* method, const QList<QVariant>& args) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kBackendName, "/org/sotto/test", "org.sotto.test.PortalBackend", method);
        call.setArguments(args);
        return control_->call(call, QDBus::Block, 10000).arguments().value(0).toUInt();
    }

    TempDir dir_;
    std::filesystem::path record_ = dir_.path() / "calls.jsonl";
    PrivateBus bus_;
    std::string control_name_;
    std::string client_name_;
    std::unique_ptr<QDBusConnection> control_;
    bool ready_ = false;
};

class PortalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_hotkey_portal";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);  // for the process
    }
    void SetUp() override { reports().clear(); }
};

std::string session_of(const std::vector<nlohmann::json>& records) {
    for (const auto& r : records) {
        if (r.value("call", "") == "CreateSession") return r.value("session", "");
    }
    return "";
}

// The first start binds "dictate" with the default chord made portal-worthy; the
// desktop's signals for it become one press and one release, whatever else the
// desktop sends; uninstall closes the session, so nothing more can come.
TEST_F(PortalTest, BindsAndReportsOnePressAndOneRelease) {
    PortalDesktop desktop({});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    LogCapture log;
    {
        PortalShortcutsHotkey hotkey(desktop.client(), {});
        const sotto::Status installed = hotkey.install(sotto::HotkeyConfig{}, &record);
        ASSERT_TRUE(installed) << installed.error().full() << "\n" << desktop.logs();
        EXPECT_TRUE(hotkey.installed());

        const auto records = desktop.records();
        EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"CreateSession", "ListShortcuts", "BindShortcuts"}));
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[2]["shortcuts"],
                  nlohmann::json::parse(
                      R"([["dictate", {"description": "按住说话", "preferred_trigger": "CTRL+LOGO+space"}]])"));
        EXPECT_TRUE(records[0]["options"].contains("session_handle_token")) << records[0].dump();
        EXPECT_EQ(hotkey.trigger_description(), "Press CTRL+LOGO+space");
        EXPECT_TRUE(
            log.contains("INFO  sotto::hotkey::platform] Portal shortcuts cannot be modifier-only: the chord "
                         "ctrl+LCmd is Ctrl+Super+Space on Wayland"))
            << log.text();
        EXPECT_TRUE(
            log.contains("INFO  sotto::hotkey::platform] Shortcut bound through the GlobalShortcuts portal "
                         "(version 1): Press CTRL+LOGO+space"))
            << log.text();

        // Another shortcut on the same session, a repeated Activated and a
        // repeated Deactivated report nothing.
        const std::string session = session_of(records);
        ASSERT_EQ(desktop.press("dictate"), 1u);
        ASSERT_TRUE(pump_until([&] { return reports().size() == 1; })) << desktop.logs();
        EXPECT_EQ(desktop.send_signal("Deactivated", session, "other"), 1u);
        EXPECT_EQ(desktop.press("dictate"), 1u);
        EXPECT_EQ(desktop.send_signal("Activated", session, "other"), 1u);
        EXPECT_EQ(desktop.release("dictate"), 1u);
        EXPECT_EQ(desktop.release("dictate"), 1u);
        EXPECT_EQ(desktop.press("dictate"), 1u);
        EXPECT_EQ(desktop.release("dictate"), 1u);
        ASSERT_TRUE(pump_until([&] { return hotkey.signals_seen() == 8; })) << hotkey.signals_seen();
        EXPECT_EQ(reports(), (std::vector<bool>{true, false, true, false}));

        // Held when uninstalled: no release is reported afterwards either.
        ASSERT_EQ(desktop.press("dictate"), 1u);
        ASSERT_TRUE(pump_until([&] { return hotkey.signals_seen() == 9; }));
        hotkey.uninstall();
        EXPECT_FALSE(hotkey.installed());
        ASSERT_TRUE(desktop.wait_for_call("Close")) << desktop.logs();
        EXPECT_EQ(desktop.sessions(), std::vector<std::string>{});
        EXPECT_EQ(desktop.release("dictate"), 0u);  // no session left to tell
        EXPECT_EQ(reports(), (std::vector<bool>{true, false, true, false, true}));
    }
}

// The next start finds "dictate" bound and keeps the desktop's binding, even with
// another chord configured; the previous start's session was closed with it.
TEST_F(PortalTest, NextStartFindsTheBindingAndDoesNotBindAgain) {
    PortalDesktop desktop({});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    {
        PortalShortcutsHotkey first(desktop.client(), {});
        const sotto::Status installed = first.install(sotto::HotkeyConfig{}, &record);
        ASSERT_TRUE(installed) << installed.error().full() << "\n" << desktop.logs();
    }
    ASSERT_TRUE(desktop.wait_for_call("Close")) << desktop.logs();

    LogCapture log;
    PortalShortcutsHotkey second(desktop.client(), {});
    const sotto::Status installed = second.install(chord({"alt"}, "F5"), &record);
    ASSERT_TRUE(installed) << installed.error().full() << "\n" << desktop.logs();
    EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"CreateSession", "ListShortcuts", "BindShortcuts", "Close",
                                                         "CreateSession", "ListShortcuts"}));
    EXPECT_EQ(second.trigger_description(), "Press CTRL+LOGO+space");
    EXPECT_TRUE(
        log.contains("INFO  sotto::hotkey::platform] Shortcut already bound through the GlobalShortcuts portal "
                     "(version 1): Press CTRL+LOGO+space"))
        << log.text();
    EXPECT_FALSE(log.contains("modifier-only")) << log.text();  // alt+F5 needs nothing added
    EXPECT_EQ(desktop.sessions().size(), 1u);

    ASSERT_EQ(desktop.press("dictate"), 1u);
    ASSERT_TRUE(pump_until([&] { return reports().size() == 1; })) << desktop.logs();
    EXPECT_EQ(reports(), std::vector<bool>{true});
}

// Each way of not getting the shortcut ends install() with a clear error, in
// bounded time, with nothing left open and nothing reported.
TEST_F(PortalTest, FailuresGiveAClearError) {
    struct Case {
        const char* name;
        PortalDesktop::Setup setup;
        std::chrono::milliseconds answer_bound;
        std::string message;
        std::string cause;  // within the full text
        bool session_closed;
    };
    // clang-format off
    const Case cases[] = {
        {"no portal on the bus", {.portal = false, .backend = false}, 10s,
         "No desktop portal on the session bus (org.freedesktop.portal.Desktop)",
         "org.freedesktop.DBus.Error.ServiceUnknown", false},
        {"a portal without a GlobalShortcuts backend", {.backend = false}, 10s,
         "The desktop portal offers no global shortcuts (no org.freedesktop.portal.GlobalShortcuts)", "", false},
        {"a backend that never answers CreateSession", {.backend_args = {"--create-session", "silent"}}, 2s,
         "The desktop portal did not answer CreateSession within 2 s", "", false},
        {"the user declines the shortcut", {.backend_args = {"--bind", "decline"}}, 10s,
         "The user declined the global shortcut (BindShortcuts was cancelled)", "", true},
        {"the desktop fails to bind", {.backend_args = {"--bind", "fail"}}, 10s,
         "The desktop portal failed BindShortcuts (response 2)", "", true},
        {"the desktop answers without binding", {.backend_args = {"--bind", "ignore"}}, 10s,
         "The desktop portal did not bind the shortcut \"dictate\"", "", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortalDesktop desktop(c.setup);
        ASSERT_TRUE(desktop.ready()) << desktop.logs();
        PortalShortcutsHotkey hotkey(desktop.client(), {.answer_bound = c.answer_bound});
        const auto start = std::chrono::steady_clock::now();
        const sotto::Status installed = hotkey.install(sotto::HotkeyConfig{}, &record);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.message) << installed.error().full();
        EXPECT_NE(installed.error().full().find(c.cause), std::string::npos) << installed.error().full();
        // Well before the portal's own 25 s call time-out would have answered.
        EXPECT_LT(took, c.answer_bound + 10s) << std::chrono::duration<double>(took).count();
        EXPECT_FALSE(hotkey.installed());
        if (c.session_closed) {
            EXPECT_TRUE(desktop.wait_for_call("Close")) << desktop.logs();
            EXPECT_EQ(desktop.sessions(), std::vector<std::string>{});
        }
        EXPECT_EQ(reports(), std::vector<bool>{});
    }
}

// As the program makes it: on the session bus of the environment, through a
// connection of its own.
TEST_F(PortalTest, OnTheSessionBusOfTheEnvironment) {
    PortalDesktop desktop({});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    sotto::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop.address());
    PortalShortcutsHotkey hotkey;
    const sotto::Status installed = hotkey.install(sotto::HotkeyConfig{}, &record);
    ASSERT_TRUE(installed) << installed.error().full() << "\n" << desktop.logs();
    ASSERT_EQ(desktop.press("dictate"), 1u);
    ASSERT_EQ(desktop.release("dictate"), 1u);
    ASSERT_TRUE(pump_until([&] { return reports().size() == 2; })) << desktop.logs();
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
}

// The portal goes away while the chord is held: the release is reported, so that
// a recording does not run on forever.
TEST_F(PortalTest, PortalLeavingWhileHeldReleasesTheChord) {
    PortalDesktop desktop({});
    ASSERT_TRUE(desktop.ready()) << desktop.logs();
    PortalShortcutsHotkey hotkey(desktop.client(), {});
    const sotto::Status installed = hotkey.install(sotto::HotkeyConfig{}, &record);
    ASSERT_TRUE(installed) << installed.error().full() << "\n" << desktop.logs();
    ASSERT_EQ(desktop.press("dictate"), 1u);
    ASSERT_TRUE(pump_until([&] { return reports().size() == 1; })) << desktop.logs();

    LogCapture log;
    desktop.stop_portal();
    ASSERT_TRUE(pump_until([&] { return reports().size() == 2; })) << desktop.logs();
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(hotkey.installed());
    EXPECT_TRUE(
        log.contains("WARN  sotto::hotkey::platform] The desktop portal left the session bus: the chord is no "
                     "longer reported"))
        << log.text();
}

}  // namespace
