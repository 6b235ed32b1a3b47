// The paste on GNOME, on a headless mutter: the X11 clipboard through XWayland,
// which mutter hands to Wayland windows too, and the keystroke through the real
// xdg-desktop-portal, whose stand-in backend passes each key event on to a
// remote-desktop session of mutter's own, as GNOME's backend does. Targets: a
// Wayland-native GTK entry (zenity) and an X11 terminal under XWayland (xterm).
#include <QCoreApplication>
#include <QDBusConnection>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/platform/linux_x11.hpp"
#include "output/platform/wayland_portal_keyboard.hpp"
#include "support/gnome_session.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/test_support.hpp"

namespace sotto::output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GnomeSession;
using test::PrivateBus;
using test::TempDir;
using test::wait_until;

const auto kBound = std::chrono::milliseconds(30'000 * SOTTO_TEST_SLOWDOWN);
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.sottotest";
constexpr unsigned kReturn = 0xFF0D;

bool installed(const char* program) {
    return test::run_process({"sh", "-c", std::string("command -v ") + program}, 20s).exit_code == 0;
}

// The real portal on a private bus (the test's own, which root reaches), with the
// stand-in backend typing into mutter when `backend`.
class Portal {
public:
    Portal(const GnomeSession& gnome, bool portal, bool backend) : bus_(options(gnome, portal, backend, record_)) {
        static int serial = 0;
        if (bus_.ok()) {
            client_name_ = "gnome_paste_client_" + std::to_string(++serial);
            client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
                QString::fromStdString(bus_.address()), QString::fromStdString(client_name_)));
        }
    }
    ~Portal() {
        client_.reset();
        if (!client_name_.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(client_name_));
    }
    bool ready() const { return bus_.ok() && client_ && client_->isConnected(); }
    std::string logs() const { return bus_.failure() + "\n" + bus_.logs() + "\nrecords: " + read_records(); }
    const QDBusConnection& client() const { return *client_; }

    // The names of the key events the backend passed on, in order.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& r : test::read_json_lines(record_)) {
            if (r.value("call", "") == "NotifyKeyboardKeysym") {
                out.push_back(r.value("name", "") + (r.value("state", 0) == 1 ? "+" : "-"));
            }
        }
        return out;
    }
    // A key the user types after the paste, in mutter's session.
    bool tap(unsigned keysym) const {
        const test::ProcessResult r = test::run_process(
            {"gdbus", "call", "--address", bus_.address(), "--dest", kBackendName, "--object-path", "/org/sotto/test",
             "--method", "org.sotto.test.RemoteDesktopBackend.TapKey", std::to_string(keysym)},
            20s);
        return r.exit_code == 0 && r.out.find("uint32 1") != std::string::npos;
    }

private:
    static PrivateBus::Options options(const GnomeSession& gnome, bool portal, bool backend, const fs::path& record) {
        PrivateBus::Options o{.portal = portal};
        if (backend) {
            o.services.push_back(
                {.argv = {"/usr/bin/python3", std::string(SOTTO_SOURCE_DIR) + "/tests/output/remote_desktop_backend.py",
                          "--name", kBackendName, "--record", record.string(), "--type-with-mutter",
                          gnome.bus_address()},
                 .portal_name = kBackendName,
                 .portal_interfaces = {"org.freedesktop.impl.portal.RemoteDesktop"}});
        }
        return o;
    }
    std::string read_records() const { return test::read_text(record_); }

    TempDir dir_;
    fs::path record_ = dir_.path() / "calls.jsonl";
    PrivateBus bus_;
    std::string client_name_;
    std::unique_ptr<QDBusConnection> client_;
};

class GnomePasteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_output_gnome_paste";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);  // for the process
    }
    void SetUp() override {
        if (!GnomeSession::available()) GTEST_SKIP() << "mutter is not installed";
        for (const char* p : {"zenity", "xterm", "xclip", "wl-paste", "xprop", "xdpyinfo"}) {
            if (!installed(p)) GTEST_SKIP() << p << " is not installed";
        }
    }

    // As the program does it: the portal keyboard started on first use.
    static KeystrokeSender sender(PortalKeyboard& keyboard) {
        return [&keyboard](PasteKeystroke k) -> Status {
            if (!keyboard.started()) {
                if (Status started = keyboard.start(); !started) return started;
            }
            return keyboard.send(k);
        };
    }

    TempDir work_;
};

// Text of three scripts, each pasted into a Wayland-native GTK entry (Control+V)
// and into xterm under XWayland (Shift+Insert, from the terminal table); after
// each paste the text the user had copied is back for Wayland and X11 clients.
TEST_F(GnomePasteTest, PastesIntoAWaylandEntryAndAnX11TerminalAndPutsTheClipboardBack) {
    GnomeSession gnome;
    ASSERT_TRUE(gnome.ok()) << gnome.failure();
    Portal portal(gnome, true, true);
    ASSERT_TRUE(portal.ready()) << portal.logs();
    PortalKeyboard keyboard(portal.client(), {});
    const Status started = keyboard.start();
    ASSERT_TRUE(started) << started.error().full() << "\n" << portal.logs();
    // mutter's session typed its first key: the seat has a keyboard now.
    ASSERT_TRUE(gnome.wait_for_keyboard(kBound)) << gnome.log();
    // The restore bound far off: the previous text can only come back because the
    // target read ours.
    X11TextOutput output({.restore_at_most = std::chrono::minutes(10)}, sender(keyboard));

    const std::vector<std::string> texts = {
        "Hello from GNOME, pasted (1/3).",
        "今天天气很好，我们去公园散步吧。",
        "👍🎉 done ✅ 🇨🇳",
    };
    std::string all;
    for (const auto& t : texts) all += t;
    const std::string previous = "what the user had copied";

    struct Target {
        const char* name;
        std::vector<std::string> keys;  // of one paste, as the backend passed them on
        // Starts the target, waits until it has the keyboard focus; false if not.
        std::function<bool(test::ChildProcess&, const fs::path& out)> start;
        // What it received so far.
        std::function<std::string(test::ChildProcess&, const fs::path& out)> received;
    };
    const Target targets[] = {
        {"zenity, Wayland-native",
         {"Control_L+", "v+", "v-", "Control_L-"},
         [&](test::ChildProcess& p, const fs::path& out) {
             // Its protocol log shows the keyboard focus arriving on its window.
             p = gnome.start_client({"sh", "-c", "WAYLAND_DEBUG=client exec zenity --entry --text dictation 2>\"$0\"",
                                     (out.string() + ".wayland")});
             return p.started() &&
                    wait_until(
                        [&] {
                            for (const auto& line : test::split_lines(test::read_text(out.string() + ".wayland"))) {
                                if (line.find("wl_keyboard@") != std::string::npos &&
                                    line.find(".enter(") != std::string::npos) {
                                    return true;
                                }
                            }
                            return false;
                        },
                        kBound);
         },
         // The entry's text once the user pressed Return.
         [&](test::ChildProcess& p, const fs::path&) {
             if (!portal.tap(kReturn) || !p.wait_exit(kBound)) return std::string("(no answer)");
             std::string out = p.out();
             if (!out.empty() && out.back() == '\n') out.pop_back();
             return out;
         }},
        {"xterm, X11",
         {"Shift_L+", "Insert+", "Insert-", "Shift_L-"},
         [&](test::ChildProcess& p, const fs::path& out) {
             p = gnome.start_client({"xterm", "-u8", "-e", "sh", "-c",
                                     "stty raw -echo && : > \"$0.ready\" && exec cat > \"$0\"", out.string()},
                                    {{"GDK_BACKEND", "x11"}});
             return p.started() && wait_until(
                                       [&] {
                                           return fs::exists(out.string() + ".ready") &&
                                                  gnome.active_x11_class().find("\"XTerm\"") != std::string::npos;
                                       },
                                       kBound);
         },
         [&](test::ChildProcess&, const fs::path& out) {
             wait_until([&] { return test::read_text(out) == all; }, kBound);
             return test::read_text(out);
         }},
    };
    int n = 0;
    for (const auto& target : targets) {
        SCOPED_TRACE(target.name);
        const fs::path out = work_.path() / ("out-" + std::to_string(++n));
        ASSERT_TRUE(gnome.copy(previous)) << gnome.log();
        test::ChildProcess app;
        const auto launched = std::chrono::steady_clock::now();
        ASSERT_TRUE(target.start(app, out)) << "no keyboard focus\n" << gnome.log();
        std::printf("%s has the keyboard focus after %.0f ms\n", target.name,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launched).count());
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            const std::size_t keys_before = portal.keys().size();
            const auto begin = std::chrono::steady_clock::now();
            const Status pasted = output.paste_text(text, true);
            const auto took = std::chrono::steady_clock::now() - begin;
            ASSERT_TRUE(pasted) << pasted.error().full() << "\n" << portal.logs();
            std::printf("paste_text into %s: %.0f ms\n", target.name,
                        std::chrono::duration<double, std::milli>(took).count());
            // The portal answers each key event before it has handed it on.
            wait_until([&] { return portal.keys().size() >= keys_before + target.keys.size(); }, kBound);
            const std::vector<std::string> keys = portal.keys();
            EXPECT_EQ(std::vector<std::string>(keys.begin() + static_cast<long>(keys_before), keys.end()), target.keys);
            // Waited for without reading the clipboard: every read of our text
            // counts as the target's here, so polling would put the restore off.
            EXPECT_TRUE(wait_until([&] { return !output.restore_pending(); }, kBound));
            EXPECT_TRUE(gnome.wait_for_clipboard(previous, kBound))
                << "wl-paste: " << gnome.clipboard().value_or("(none)")
                << ", xclip: " << gnome.x_clipboard().value_or("(none)");
            std::printf("  the previous text back %.0f ms after the paste began\n",
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        }
        EXPECT_EQ(target.received(app, out), all) << gnome.log();
        app.stop();
    }
}

// Without the portal's keyboard (no portal, or one without a remote-control
// backend) the paste returns the sender's error in bounded time, and the text is
// on the clipboard for a paste by hand.
TEST_F(GnomePasteTest, WithoutThePortalTheErrorComesBackAndTheTextStaysOnTheClipboard) {
    // A keyboard of the desktop's own on the seat, as Wayland clients read the clipboard through it.
    GnomeSession gnome({.keyboard = true});
    ASSERT_TRUE(gnome.ok()) << gnome.failure();
    struct Case {
        const char* name;
        bool portal;
        std::string message;
    };
    const Case cases[] = {
        {"no portal", false, "No desktop portal on the session bus (org.freedesktop.portal.Desktop)"},
        {"a portal without a remote-control backend", true,
         "The desktop portal offers no remote control of the keyboard (no org.freedesktop.portal.RemoteDesktop)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Portal portal(gnome, c.portal, false);
        ASSERT_TRUE(portal.ready()) << portal.logs();
        PortalKeyboard keyboard(portal.client(), {.answer_bound = 10s, .token_file = {}});
        X11TextOutput output({}, sender(keyboard));
        ASSERT_TRUE(gnome.copy("before")) << gnome.log();
        const std::string text = std::string("留在剪贴板上 ") + c.name;
        const auto begin = std::chrono::steady_clock::now();
        const Status pasted = output.paste_text(text, true);
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_FALSE(pasted);
        EXPECT_EQ(pasted.error().message(), c.message) << pasted.error().full();
        EXPECT_LT(took, 10s + 10s) << std::chrono::duration<double>(took).count();
        std::printf("failed paste_text (%s): %.0f ms\n", c.name,
                    std::chrono::duration<double, std::milli>(took).count());
        // The text stays for the paste by hand the user is told of: no restore comes
        // over it, however often it is read.
        EXPECT_FALSE(output.restore_pending());
        EXPECT_EQ(gnome.clipboard(), text);
        EXPECT_EQ(gnome.x_clipboard(), text);
        EXPECT_EQ(gnome.clipboard(), text);
    }
}

}  // namespace
}  // namespace sotto::output
