// A whole dictation through the real program on a private desktop: Xvfb with a
// window manager, a private PulseAudio server whose default source is fed with
// recorded speech, the bundled recognition server, and xterm (another toolkit) as
// the focused application. The chord is held with XTest while the speech plays.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include "server/process.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"
#include "support/x_keyboard.hpp"

namespace sotto::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSpeechRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";  // "go forward ten meters"

TEST(Dictation, ChordHeldWhileSpeechPlaysPastesTheWordsIntoXtermAndRestoresTheClipboard) {
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    ASSERT_TRUE(x.start_window_manager());
    PulseServer pulse;
    ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
    ASSERT_TRUE(pulse.add_microphone("micfeed", "Microphone", 16000, 1, "s16le")) << pulse.log();
    ServerProcess server;
    ASSERT_TRUE(server.ready()) << server.log();

    TempDir dir;
    const fs::path wav = dir.path() / "speech.wav";
    // The raw recording has no header, so rate, sample format and channel count are spelled out
    // for sox. They equal those of the microphone above.
    ASSERT_EQ(run_process({"/usr/bin/sox", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16", "-c", "1",
                           kSpeechRaw, wav.string()},
                          30s)
                  .exit_code,
              0);

    // The user's configuration: English, the private server, no sounds.
    IsolatedConfigHome home;
    fs::create_directories(home.sotto_dir());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(home.sotto_dir() / "config.toml") << "[api]\nbackend = \"selfhost\"\nlanguage = \"en-US\"\n"
                                                    << "selfhost_url = \"" << server.url() << "\"\n"
                                                    << "[hotkey]\nmodifiers = [\"ctrl\"]\nkey = \"LWin\"\n"
                                                    << "[feedback]\nshow_overlay = false\nplay_sound = false\n"
                                                    << "[output]\nrestore_clipboard = true\n";
    // Set before the program and paplay are launched, because both inherit it and must reach the
    // same private server.
    ScopedEnv pulse_env("PULSE_SERVER", pulse.address());

    // The focused application: xterm, writing whatever it receives to a file.
    const fs::path received = dir.path() / "received.txt";
    const fs::path started = dir.path() / "started";
    // With -icanon the terminal hands over characters without waiting for a newline, which the
    // pasted text may lack. The word "sh" fills $0, so $1 is the started marker and $2 the output
    // file. The marker is touched after stty, so its existence means the terminal is ready.
    BackgroundProcess xterm({"xterm", "-u8", "-e", "sh", "-c", "stty -icanon -echo; touch \"$1\"; exec cat > \"$2\"",
                             "sh", started.string(), received.string()},
                            (dir.path() / "xterm.log").string());
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 20s));
    ASSERT_TRUE(wait_until(
        [&] {
            // The window id may be followed by a newline, which would spoil the xprop argument.
            // Without one, find gives npos and substr keeps the whole string.
            const auto id = x.run({"xdotool", "getactivewindow"});
            if (!id || id->empty()) return false;
            const auto cls = x.run({"xprop", "-id", id->substr(0, id->find('\n')), "WM_CLASS"});
            return cls && cls->find("\"XTerm\"") != std::string::npos;
        },
        20s));
    // What the user had copied before dictating.
    std::ofstream(dir.path() / "copied.txt") << "copied before";
    BackgroundProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir.path() / "copied.txt").string()},
                            (dir.path() / "xclip.log").string());
    // Waits for ownership rather than process start, since the program must find this selection in
    // place when it saves the clipboard.
    ASSERT_TRUE(wait_until([&] { return x.selection_owned("CLIPBOARD"); }, 15s));

    const fs::path log = home.sotto_dir() / "sotto.log";
    BackgroundProcess program({SOTTO_BINARY_DIR "/sotto"}, (dir.path() / "sotto.stderr").string());
    // Keys pressed before the hook is in place would go unseen, and no recording would start.
    ASSERT_TRUE(wait_until([&] { return read_text(log).find("Keyboard hook installed") != std::string::npos; }, 30s))
        << read_text(log);

    XKeyboard keys;
    keys.press("Control_L");
    keys.press("Super_L");
    // Playback waits for this record, otherwise the first words could fall before the recording.
    ASSERT_TRUE(wait_until([&] { return read_text(log).find("Recording started") != std::string::npos; }, 15s))
        << read_text(log);
    BackgroundProcess player({"paplay", "--device=micfeed", "--latency-msec=20", wav.string()});
    int status = -1;
    // The chord stays down until the player has exited, so the release cannot cut the speech
    // short.
    ASSERT_TRUE(wait_until([&] { return player.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);
    keys.release("Super_L");
    keys.release("Control_L");

    ASSERT_TRUE(wait_until([&] { return read_text(log).find("Final ASR result:") != std::string::npos; }, 30s))
        << read_text(log) << "\nserver:\n"
        << server.log() << "\nstderr:\n"
        << read_text(dir.path() / "sotto.stderr");
    // One word is enough here, which leaves room for the recogniser to mishear the others. The
    // file is polled because the paste comes after the result is logged.
    EXPECT_TRUE(wait_until([&] { return read_text(received).find("forward") != std::string::npos; }, 15s))
        << "xterm received: \"" << read_text(received) << "\"\n"
        << read_text(log);
    // Polled as well, since the clipboard holds the dictated text for the paste and gets its old
    // content back later.
    EXPECT_TRUE(wait_until(
        [&] {
            return x.run({"xclip", "-o", "-selection", "clipboard"}).value_or("") == "copied before";
        },
        15s))
        << x.run({"xclip", "-o", "-selection", "clipboard"}).value_or("<nothing>");
    EXPECT_EQ(read_text(log).find("Failed to paste text"), std::string::npos) << read_text(log);
}

}  // namespace
}  // namespace sotto::test
