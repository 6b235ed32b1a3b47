// One dictation as a user makes it: sotto started with a configuration that only
// says the user speaks English, on a private desktop (Xvfb, window manager, tray host) and a private PulseAudio whose
// microphone plays recorded speech; no server started by hand. The chord is held
// with XTest while the speech plays, then released; the words must land in the
// focused text field of a Tk application, the tray must have gone through
// recording and recognising back to idle, and the clipboard must hold what it
// held before.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace sotto::test {
namespace {

TEST(EndToEnd, HeldChordSpeechAndReleasePasteTheWordsIntoAnotherApplication) {
    E2eDesktop d;
    ASSERT_TRUE(d.start());
    XDisplay& x = d.x;
    TempDir& dir = d.dir;
    const fs::path& log = d.log;
    const auto logged = [&](const fs::path&, const std::string& prefix) { return d.logged(prefix); };

    // What the user had copied before dictating, and where the focus is.
    const auto focused = [&] { return d.focused(); };
    const auto target_focus = focused();
    ASSERT_TRUE(target_focus);
    // The recording overlay ("Sotto", 240x48), while it is on screen.
    const auto overlay_visible = [&] { return d.overlay_visible(); };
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

    d.write_config("[api]\nlanguage = \"en-US\"\n");
    // In a network namespace of its own: the bundled server it starts is its own.
    BackgroundProcess sotto = d.start_sotto(true, {kLogTrayStates});
    ASSERT_TRUE(wait_until([&] { return logged(log, "INFO  sotto] Keyboard hook installed."); }, 60s))
        << read_text(log) << read_text(dir.path() / "sotto.err");
    EXPECT_TRUE(wait_until(
        [&] {
            return logged(log, "INFO  sotto] Desktop: x11, chord: XInput 2 (and sotto --ptt), paste: XTest + X11 clipboard");
        },
        10s))
        << read_text(log);
    // The namespace has no way out: the default speech model cannot be downloaded,
    // and English is answered by PocketSphinx meanwhile.
    ASSERT_TRUE(wait_until(
        [&] {
            return logged(log, "WARN  sotto::bundled_server] The speech model openai/whisper-base could not be had");
        },
        180s))
        << read_text(log);

    // Hold Control + Left Win, speak, release once the speech has played.
    ASSERT_TRUE(x.run({"xdotool", "keydown", "Control_L", "keydown", "Super_L"}));
    ASSERT_TRUE(wait_until([&] { return logged(log, "INFO  sotto] Recording started"); }, 30s)) << read_text(log);
    // The overlay shows the recording; the keyboard focus stays in the target.
    EXPECT_TRUE(wait_until(overlay_visible, 30s));
    EXPECT_EQ(focused(), target_focus);
    ASSERT_TRUE(d.speak());
    ASSERT_TRUE(x.run({"xdotool", "keyup", "Super_L", "keyup", "Control_L"}));

    ASSERT_TRUE(wait_until([&] { return lower(d.typed()).find("forward") != std::string::npos; }, 60s))
        << "typed: " << d.typed() << "\n"
        << read_text(log) << "\nstandard error:\n"
        << read_text(dir.path() / "sotto.err");
    EXPECT_NE(lower(d.typed()).find("go forward"), std::string::npos) << d.typed();
    EXPECT_FALSE(overlay_visible());
    EXPECT_EQ(focused(), target_focus);

    // The history gained the entry, with a plausible duration.
    const fs::path& history = d.history;
    ASSERT_TRUE(wait_until([&] { return fs::exists(history); }, 10s));
    const auto entries = nlohmann::json::parse(read_text(history));
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_EQ(entries[0]["text"].get<std::string>(), d.typed());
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
    // The tray's tooltip followed the dictation.
    EXPECT_TRUE(wait_until(
        [&] {
            return tray_states(log) == std::vector<std::string>{"Recording", "Recognizing", "Idle"};
        },
        10s))
        << read_text(log);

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
