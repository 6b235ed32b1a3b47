// One dictation as a user makes it: sotto started with a fresh configuration on a
// private desktop (Xvfb, window manager, tray host) and a private PulseAudio whose
// microphone plays recorded speech; no server started by hand. The chord is held
// with XTest while the speech plays, then released; the words must land in the
// focused text field of a Tk application, and the clipboard must hold what it
// held before.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/pulse_server.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace sotto::test {
namespace {

const fs::path kBuild = SOTTO_BINARY_DIR;
const fs::path kSource = SOTTO_SOURCE_DIR;
const fs::path kSpeech = "/usr/share/pocketsphinx/test/data/goforward.raw";  // "go forward ten meters"

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The log's records without their time stamps ("INFO  sotto] Recording started").
std::vector<std::string> records(const fs::path& log) {
    std::vector<std::string> out;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line))
        if (line.size() > 22 && line[0] == '[') out.push_back(line.substr(22));
    return out;
}

std::optional<std::size_t> find_record(const std::vector<std::string>& recs, const std::string& prefix,
                                       std::size_t from = 0) {
    for (std::size_t i = from; i < recs.size(); ++i)
        if (recs[i].rfind(prefix, 0) == 0) return i;
    return std::nullopt;
}

bool logged(const fs::path& log, const std::string& prefix) { return find_record(records(log), prefix).has_value(); }

TEST(EndToEnd, HeldChordSpeechAndReleasePasteTheWordsIntoAnotherApplication) {
    ASSERT_TRUE(fs::exists(kSpeech)) << "pocketsphinx-testdata is missing";
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    ASSERT_TRUE(x.start_window_manager());
    ASSERT_TRUE(x.start_tray_host());
    PulseServer pulse;
    ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
    ASSERT_TRUE(pulse.add_microphone("micfeed", "Microphone", 16000, 1, "s16le"));

    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path log = home / "sotto" / "sotto.log";
    ScopedEnv xdg_config("XDG_CONFIG_HOME", home.string());
    ScopedEnv xdg_runtime("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv pulse_env("PULSE_SERVER", pulse.address());

    const fs::path speech = dir.path() / "speech.wav";
    ASSERT_TRUE(x.run(
        {"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", kSpeech.string(), speech.string()}));

    // The target, focused, and what the user had copied before dictating.
    const fs::path typed = dir.path() / "typed.txt";
    BackgroundProcess target({(kSource / "tests/e2e/target.py").string(), "Sotto e2e target", typed.string()},
                             (dir.path() / "target.log").string());
    ASSERT_TRUE(wait_until([&] { return fs::exists(typed); }, 30s)) << read_text(dir.path() / "target.log");
    ASSERT_TRUE(x.run({"xdotool", "search", "--sync", "--name", "^Sotto e2e target$", "windowactivate", "--sync"}));
    const auto focused = [&] { return x.run({"xdotool", "getwindowfocus"}); };
    const auto target_focus = focused();
    ASSERT_TRUE(target_focus);
    // The recording overlay ("Sotto", 240x48), while it is on screen.
    const auto overlay_visible = [&] {
        const auto found = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Sotto$"});
        return found && !found->empty();
    };
    const std::string previous = "what the user copied before";
    {
        std::ofstream f(dir.path() / "previous.txt");
        f << previous;
    }
    // xclip -quiet stays in the foreground, serving the selection until another owner takes it.
    BackgroundProcess copied(
        {"xclip", "-quiet", "-selection", "clipboard", "-i", (dir.path() / "previous.txt").string()});
    ASSERT_TRUE(wait_until(
        [&] {
            const auto clip = x.run({"xclip", "-selection", "clipboard", "-o"});
            return clip && *clip == previous;
        },
        15s));

    // In a network namespace of its own, so that the bundled server it starts on the
    // built-in loopback port is its own, whatever other tests run at the same time.
    BackgroundProcess sotto(
        {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"", (kBuild / "sotto").string()},
        (dir.path() / "sotto.err").string());
    ASSERT_TRUE(wait_until([&] { return logged(log, "INFO  sotto] Keyboard hook installed."); }, 60s))
        << read_text(log) << read_text(dir.path() / "sotto.err");
    ASSERT_TRUE(wait_until(
        [&] { return logged(log, "INFO  sotto::bundled_server] Bundled recognition server is ready"); }, 180s))
        << read_text(log);

    // Hold Control + Left Win, speak, release once the speech has played.
    ASSERT_TRUE(x.run({"xdotool", "keydown", "Control_L", "keydown", "Super_L"}));
    ASSERT_TRUE(wait_until([&] { return logged(log, "INFO  sotto] Recording started"); }, 30s)) << read_text(log);
    // The overlay shows the recording; the keyboard focus stays in the target.
    EXPECT_TRUE(wait_until(overlay_visible, 30s));
    EXPECT_EQ(focused(), target_focus);
    ASSERT_TRUE(pulse.play(speech, "micfeed"));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto out = pulse.pactl({"list", "short", "sink-inputs"});
            return out.exit_code == 0 && out.out.empty();
        },
        60s));
    ASSERT_TRUE(x.run({"xdotool", "keyup", "Super_L", "keyup", "Control_L"}));

    ASSERT_TRUE(wait_until([&] { return lower(read_text(typed)).find("forward") != std::string::npos; }, 60s))
        << "typed: " << read_text(typed) << "\n"
        << read_text(log) << "\nstandard error:\n"
        << read_text(dir.path() / "sotto.err");
    EXPECT_NE(lower(read_text(typed)).find("go forward"), std::string::npos) << read_text(typed);
    EXPECT_FALSE(overlay_visible());
    EXPECT_EQ(focused(), target_focus);

    // The history gained the entry, with a plausible duration.
    const fs::path history = home / "sotto" / "history.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(history); }, 10s));
    const auto entries = nlohmann::json::parse(read_text(history));
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_EQ(entries[0]["text"].get<std::string>(), read_text(typed));
    const auto duration = entries[0]["duration_ms"].get<std::int64_t>();
    EXPECT_GT(duration, 1000) << "the chord was held while about 2 s of speech played";
    EXPECT_LT(duration, 120000);

    // The dictation's records, in order.
    const auto recs = records(log);
    const auto started = find_record(recs, "INFO  sotto] Recording started");
    ASSERT_TRUE(started);
    const auto stopped = find_record(recs, "INFO  sotto] Recording stopped", *started);
    ASSERT_TRUE(stopped);
    const auto final_text = find_record(recs, "INFO  sotto] Final ASR result: ", *stopped);
    ASSERT_TRUE(final_text) << read_text(log);

    // The clipboard holds what the user had copied.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto clip = x.run({"xclip", "-selection", "clipboard", "-o"});
            return clip && *clip == previous;
        },
        15s));

    sotto.stop(std::chrono::seconds(15));
    EXPECT_TRUE(logged(log, "INFO  sotto] Platform quit signal received, shutting down"));
}

}  // namespace
}  // namespace sotto::test
