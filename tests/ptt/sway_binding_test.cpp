// sway's own key bindings drive a dictation through `sotto --ptt`: a headless sway
// whose configuration binds Control+Super_L with --no-repeat (press) and --release,
// the chord held on a virtual keyboard (wtype), and the real program on Xvfb with a
// private PulseAudio microphone, a scripted recognition peer and a Qt paste target.
//
// sway runs as nobody, as a desktop would, and so do the commands its bindings
// run; the program is that user's too (root's socket is closed to nobody).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "peers/process.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/sway_session.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"
#include "support/x_keyboard.hpp"

namespace sotto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(SOTTO_BINARY_DIR) + "/sotto";
constexpr uid_t kNobody = 65534;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

void hand_to_nobody(const fs::path& root) {
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
}

TEST(PttSway, BindingsOnPressAndReleaseMakeOneDictation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the desktop and the program as nobody";
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    ASSERT_TRUE(x.start_window_manager());
    PulseServer pulse;
    ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
    ASSERT_TRUE(pulse.add_microphone("micfeed", "Microphone", 16000, 1, "s16le")) << pulse.log();
    // A second socket of the private server that nobody may use.
    TempDir shared;
    ::chmod(shared.path().c_str(), 0755);
    const fs::path pulse_socket = shared.path() / "pulse.sock";
    const ProcessResult loaded = pulse.pactl(
        {"load-module", "module-native-protocol-unix", "socket=" + pulse_socket.string(), "auth-anonymous=1"});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err << pulse.log();
    SelfhostPeer peer("normal");
    ASSERT_TRUE(peer.running()) << peer.start_error();

    // On the X display (started before sway points WAYLAND_DISPLAY at itself).
    PasteTarget target(shared.path());
    ASSERT_TRUE(target.wait_ready()) << target.log();

    // The bindings write what each command said and its status beside sway's files.
    TempDir home;
    const fs::path bindings_log = home.path() / "bindings.log";
    const auto binding = [&](const char* flag, const char* word) {
        return std::string("bindsym ") + flag + " Ctrl+Super_L exec sh -c '" + kProgram + " --ptt " + word + " >>" +
               bindings_log.string() + " 2>&1; echo " + word + " $? >>" + bindings_log.string() + "'\n";
    };
    SwaySession sway({.extra_config = binding("--no-repeat", "press") + binding("--release", "release")});
    ASSERT_TRUE(sway.ok()) << sway.failure();

    // The program: nobody's, with its configuration at home and its socket in sway's runtime folder.
    {
        ScopedEnv config_home("XDG_CONFIG_HOME", home.path().string());
        Config config;
        config.api.selfhost_url = peer.url();
        config.feedback.show_overlay = false;
        config.feedback.play_sound = false;
        ASSERT_TRUE(config.save());
    }
    hand_to_nobody(home.path());
    const fs::path log_path = home.path() / "sotto" / "sotto.log";
    const auto log = [&] { return read_text(log_path); };
    ChildProcess program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kProgram},
                         {.env = {{"XDG_RUNTIME_DIR", sway.runtime_dir().string()},
                                  {"XDG_CONFIG_HOME", home.path().string()},
                                  {"HOME", home.path().string()},
                                  {"PULSE_SERVER", "unix:" + pulse_socket.string()}},
                          .unset = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"},
                          .own_group = true,
                          .log = (shared.path() / "program.err").string()});
    const auto diagnostics = [&] {
        return "log:\n" + log() + "\nstderr:\n" + read_text(shared.path() / "program.err") + "\nbindings:\n" +
               read_text(bindings_log) + "\nsway:\n" + sway.log();
    };
    ASSERT_TRUE(wait_until(
        [&] {
            return log().find("Push-to-talk commands accepted at " + sway.runtime_dir().string()) != std::string::npos;
        },
        30s))
        << diagnostics();

    // Control, then Super_L, held by a virtual keyboard until it goes away (the
    // seat takes its keyboard a moment after it joins).
    ChildProcess held = sway.start_client({"wtype", "-s", "300", "-M", "ctrl", "-P", "Super_L", "-s", "600000"});
    ASSERT_TRUE(wait_until([&] { return count(log(), "INFO  sotto] Recording started") == 1; }, 30s)) << diagnostics();
    // Held: the audio keeps coming (a release fired early would have ended it).
    ASSERT_TRUE(wait_until([&] { return peer.audio_sizes().size() >= 20; }, 30s)) << diagnostics();
    EXPECT_EQ(count(log(), "INFO  sotto] Recording stopped"), 0u) << diagnostics();
    EXPECT_TRUE(held.running()) << "wtype ended";
    held.stop();  // the keys go up with their keyboard
    ASSERT_TRUE(wait_until([&] { return count(log(), "INFO  sotto] Final ASR result: ") == 1; }, 30s)) << diagnostics();
    EXPECT_TRUE(target.wait_text("你好")) << target.text() << diagnostics();
    EXPECT_EQ(read_text(bindings_log), "press 0\nrelease 0\n");
    EXPECT_EQ(count(log(), "INFO  sotto] Recording started"), 1u);
    program.stop();
}

}  // namespace
}  // namespace sotto::test
