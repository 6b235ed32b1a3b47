// Dictating while the recognition server is down, as a user meets it: sotto points
// at a server of the user's choosing that is not running. Holding the chord ends
// in the error dialog with the tray in its error state, without waiting for the
// release; once the server runs again the next dictation pastes its words.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/e2e_desktop.hpp"
#include "server/process.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace sotto::test {
namespace {

// A loopback port nothing listens on (bound and released again).
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

TEST(EndToEnd, ServerDownShowsTheErrorDialogAndTheNextDictationWorksOnceTheServerIsBack) {
    E2eDesktop d;
    ASSERT_TRUE(d.start());
    const std::uint16_t port = unused_port();
    ASSERT_NE(port, 0);
    const std::string url = fmt::format("ws://127.0.0.1:{}", port);
    d.write_config(fmt::format("[api]\nbackend = \"selfhost\"\nselfhost_url = \"{}\"\n", url));

    BackgroundProcess sotto = d.start_sotto(false, {kLogTrayStates});
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Keyboard hook installed.", 60s)) << d.diagnostics();
    // A server the user chose is never replaced by the bundled one.
    EXPECT_FALSE(d.logged("INFO  sotto::bundled_server]"));

    // The chord held while nothing answers: the session fails, the dialog comes up
    // and the recording ends while the chord is still held.
    ASSERT_TRUE(d.hold_chord());
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Recording started", 30s)) << d.diagnostics();
    std::optional<std::string> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = d.error_dialog()).has_value(); }, 60s)) << d.diagnostics();
    EXPECT_TRUE(d.logged("ERROR sotto] ASR error: ")) << d.diagnostics();
    EXPECT_TRUE(d.logged("ERROR sotto] ASR session error: ")) << d.diagnostics();
    EXPECT_FALSE(d.logged("INFO  sotto] Recording stopped")) << "the error came while the chord was held";
    EXPECT_FALSE(d.overlay_visible());
    EXPECT_EQ(tray_states(d.log), (std::vector<std::string>{"Recording", "Error"})) << d.diagnostics();
    EXPECT_EQ(d.typed(), "");
    EXPECT_FALSE(fs::exists(d.history));

    // Released behind the dialog, which is then dismissed: nothing more happens.
    ASSERT_TRUE(d.release_chord());
    ASSERT_TRUE(d.x.run({"xdotool", "windowactivate", "--sync", dialog->substr(0, dialog->find('\n'))}));
    ASSERT_TRUE(d.x.run({"xdotool", "key", "Return"}));
    ASSERT_TRUE(wait_until([&] { return !d.error_dialog().has_value(); }, 30s));

    // The server comes back at the same address; the next dictation works.
    ServerProcess server({"--host", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_TRUE(server.ready()) << server.log();
    ASSERT_EQ(server.url().rfind(url, 0), 0u) << server.url();
    ASSERT_TRUE(d.activate_target());
    const std::size_t before = records(d.log).size();

    ASSERT_TRUE(d.hold_chord());
    ASSERT_TRUE(wait_until([&] { return count_records(d.log, "INFO  sotto] Recording started") == 2; }, 30s))
        << d.diagnostics();
    ASSERT_TRUE(d.speak());
    ASSERT_TRUE(d.release_chord());
    ASSERT_TRUE(wait_until([&] { return lower(d.typed()).find("forward") != std::string::npos; }, 60s))
        << "typed: " << d.typed() << "\n"
        << d.diagnostics();
    EXPECT_TRUE(wait_until([&] { return fs::exists(d.history); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
            return tray_states(d.log, before) == std::vector<std::string>{"Recording", "Recognizing", "Idle"};
        },
        10s))
        << d.diagnostics();
    EXPECT_FALSE(d.error_dialog().has_value());
    EXPECT_EQ(count_records(d.log, "ERROR sotto] ASR error: "), 1u) << d.diagnostics();

    sotto.stop(std::chrono::seconds(15));
}

}  // namespace
}  // namespace sotto::test
