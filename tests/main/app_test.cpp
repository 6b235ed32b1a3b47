// Start-up, the main loop and shutdown of run() and app_main(), with a recording
// platform; configuration, history and the controller are real.

#include "main/app.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "dictation_fixture.hpp"
#include "main/flags.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

// A recording platform and desktop. process_events runs the scripted actions of
// its pass (the hotkey's callback fires inside the pump).
class AppBench {
public:
    // The four flags are shared by the whole process, not held by the bench. A request left over
    // from an earlier test would look to run() like a key press of this one, so they are cleared
    // before anything starts.
    AppBench() {
        RECORDING_STARTED.store(false);
        RECORDING_STOPPED.store(false);
        SESSION_ACTIVE.store(false);
        CHORD_HELD.store(false);
    }
    // Cleared again because a test may end with the chord still held or a request pending, and
    // later tests need not use this bench.
    ~AppBench() {
        RECORDING_STARTED.store(false);
        RECORDING_STOPPED.store(false);
        SESSION_ACTIVE.store(false);
        CHORD_HELD.store(false);
    }

    // Puts the app together from the fakes and the scripted backends. The App refers to the
    // settings window instead of owning it, so the bench must outlive the App; the tests declare
    // the bench first for that reason.
    App make() {
        return App{fakes.platform, fakes.hotkey, fakes.tray, fakes.settings, fakes.desktop(), fakes.audio, backends};
    }

    // Has to stay the first member: the references below bind to its state, and members are
    // initialised in the order of their declaration.
    FakeDesktop fakes;
    FakeState& state = fakes.state;
    Calls& calls = state.calls;
    Calls& questions = state.questions;
    int& passes = state.passes;
    // The loop ends one pass after this number: 2 gives three passes, 0 gives one.
    std::optional<int>& quit_after = state.quit_after;
    // Keyed by pass number, counted from 1. An action placed here runs after start-up, when the
    // hotkey's callback is already installed.
    std::map<int, std::function<void()>>& on_pass = state.on_pass;
    std::deque<std::string>& menu = state.menu;
    bool& singleton_ok = state.singleton_ok;
    bool& answer_yes = state.answer_yes;
    std::optional<Error>& tray_error = state.tray_error;
    std::optional<Error>& hotkey_error = state.hotkey_error;
    HotkeyConfig& installed = state.installed;
    // A reference to the pointer, not a copy of it, so that it shows the callback installed after
    // the bench was built.
    void (*&callback)(bool) = state.callback;
    // Shared with the backends below and so declared before them. Tests add their recognition
    // scripts here and read back what became of the sessions.
    std::shared_ptr<SessionLab> lab = std::make_shared<SessionLab>();
    ScriptedBackends backends{lab};
};

// Compares whole records, so the level, its padding ("INFO" is followed by two spaces) and the
// full text must match; a mere part of a record does not count.
bool has_record(const LogCapture& log, const std::string& record) {
    return std::ranges::count(log.records(), record) > 0;
}

TEST(App, FirstStartRunsTheLoopAndQuitsOnThePlatformSignal) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    // Passes 1 and 2 go by and the third ends the loop, hence the 3 expected below.
    bench.quit_after = 2;
    App app = bench.make();
    ASSERT_TRUE(run(app));
    EXPECT_EQ(bench.passes, 3);
    // The full list fixes the order as well as the calls: the hotkey is removed before the overlay
    // is destroyed, and the tray icon goes last.
    EXPECT_EQ(bench.calls, (Calls{"register_overlay_class", "tray:created", "check_accessibility", "install_hotkey",
                                  "uninstall_hotkey", "destroy_overlay", "tray:removed"}))
        << "the lock file stays after a platform quit";
    EXPECT_EQ(bench.installed, HotkeyConfig{});
    EXPECT_EQ(bench.callback, &hotkey_callback);
    // The home starts without a configuration, so the file found here was written by run() itself.
    EXPECT_EQ(read_text(home.sotto_dir() / "config.toml"), default_config_template());
    EXPECT_TRUE(has_record(log, "INFO  sotto] Keyboard hook installed. Hotkey: ctrl+LCmd"));
    EXPECT_TRUE(has_record(log, "INFO  sotto] Platform quit signal received, shutting down"));
    // The default configuration needs no credentials, so the warning must stay away;
    // MissingCredentialsOnlyWarnAtStartUp covers the opposite.
    EXPECT_FALSE(has_record(log, "WARN  sotto] API credentials not configured — open Settings to configure"));
}

TEST(App, MenuEventsAreHandledOnePerPassAndExitRemovesTheLock) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    // The entry after "exit" is bait: it must still be in the queue when the loop has ended.
    bench.menu = {"settings", "about", "settings", "exit", "settings"};
    App app = bench.make();
    ASSERT_TRUE(run(app));
    // The number after @ is the pass. The two "settings" entries come out at 1 and 3 because
    // "about" takes pass 2 for itself, though it leaves no call in this list.
    EXPECT_EQ(without(bench.calls, "tray:"),
              (Calls{"register_overlay_class", "check_accessibility", "install_hotkey", "open_settings@1",
                     "open_settings@3", "uninstall_hotkey", "destroy_overlay", "cleanup_lock"}));
    // "exit" is the fourth entry, and one entry is taken per pass.
    EXPECT_EQ(bench.passes, 4);
    EXPECT_EQ(bench.menu.size(), 1u);
    EXPECT_TRUE(has_record(log, "INFO  sotto] Exit requested from tray menu"));
}

TEST(App, CopyLastResultPutsTheNewestHistoryEntryOnTheClipboard) {
    struct Case {
        std::string name;
        std::optional<std::string> history;  // the file's content; nothing: no file
        bool copy_fails;
        Calls expected;
    };
    // Entries are stored oldest first, so the newest is the last in the array and the expected
    // text is that of the second one.
    const std::string two = R"([{"time":"2027-01-02 08:00:00","text":"first","duration_ms":1000},)"
                            R"({"time":"2027-01-02 08:01:00","text":"最后一句","duration_ms":2000}])";
    // The last row has no expected calls because its dialog carries the reader's own error text;
    // it is checked by its beginning further down.
    const std::vector<Case> cases = {
        {"two entries", two, false, {"copy:最后一句", "notify:Sotto 语音识别|已复制上次识别结果，可粘贴：最后一句"}},
        {"no history yet", std::nullopt, false, {"notify:Sotto 语音识别|还没有识别结果。"}},
        {"the copy fails", two, true, {"copy:最后一句", "dialog:无法复制到剪贴板：no clipboard here"}},
        {"an unreadable history", std::string("[{"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedConfigHome home;
        LogCapture log;
        // Without a history the file is not created at all, which must lead to the "no result yet"
        // notice and not to an error dialog.
        if (c.history) {
            std::filesystem::create_directories(home.sotto_dir());
            std::ofstream(home.sotto_dir() / "history.json") << *c.history;
        }
        AppBench bench;
        if (c.copy_fails) bench.state.paste_error = Error("no clipboard here");
        // "exit" takes the following pass, so the copy is done before the loop ends.
        bench.menu = {"copy_last", "exit"};
        App app = bench.make();
        ASSERT_TRUE(run(app));
        // Start-up and shutdown calls are dropped; the order of the calls kept here still counts.
        Calls seen;
        for (const auto& call : bench.calls)
            if (call.rfind("copy:", 0) == 0 || call.rfind("notify:", 0) == 0 || call.rfind("dialog:", 0) == 0)
                seen.push_back(call);
        if (c.name == "an unreadable history") {
            // Stops the test here on a wrong count, since the next line reads the first element.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].rfind("dialog:无法读取历史记录：", 0), 0u) << seen[0];
        } else {
            EXPECT_EQ(seen, c.expected);
        }
    }
}

TEST(App, QuittingWhileRecordingRestoresOutputStopsCaptureAndCancelsRecognition) {
    IsolatedConfigHome home;
    // Saved into the isolated home before run() loads it. Muting is switched on so that the list
    // below can show the output being restored on exit.
    Config config;
    config.feedback.mute_system_audio = true;
    ASSERT_TRUE(config.save());
    LogCapture log;
    AppBench bench;
    // Nothing in the test opens this gate, so the session cannot reach its text by itself and has
    // to be cancelled.
    bench.lab->add_script({hold(std::make_shared<Gate>()), final_text("不会粘贴"), finished()});
    bench.on_pass[1] = [&] { bench.callback(true); };  // the chord, inside the event pump
    // The chord is not released first, so the exit arrives while the recording is still running.
    bench.on_pass[3] = [&] { bench.menu.push_back("exit"); };
    App app = bench.make();
    ASSERT_TRUE(run(app));
    // The exit path first, then the slots (output restored, capture stopped last),
    // then the icon.
    EXPECT_EQ(
        without(bench.calls, "overlay:text:"),
        (Calls{"register_overlay_class", "tray:created", "check_accessibility", "install_hotkey", "tray:Recording",
               "mute:on", "sound:start", "overlay:show", "capture:start:16000", "uninstall_hotkey", "destroy_overlay",
               "cleanup_lock", "mute:off", "capture:stop", "tray:removed"}));
    // The script does hold a final text, yet the list above has no paste: a cancelled session must
    // not deliver one.
    const auto records = bench.lab->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].cancelled);
}

TEST(App, TheReleaseMadeBehindADictationsDialogDoesNotStopTheNextPress) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    int asked = 0;
    // Refuses the first dictation only: asked is 0 at the first call and higher at later ones, so
    // the second press gets through.
    bench.backends.block = [&](const std::string&, const std::string&) -> std::optional<DictationBlock> {
        if (asked++ == 0) return DictationBlock{DictationBlock::Kind::Failure, "not yet"};
        return std::nullopt;
    };
    // The closed gate keeps the session from ending by itself, so a stop in the log could come
    // only from the stale release.
    bench.lab->add_script({hold(std::make_shared<Gate>()), finished()});
    bench.on_pass[1] = [&] { bench.callback(true); };  // the chord: the dialog comes up
    // The release made while the dialog was up reaches the pump with the next press.
    bench.on_pass[2] = [&] {
        // Both events arrive in one pass, so a stop and a start request are pending together. The
        // stop belongs to the refused press and must be dropped, or it would end the new
        // recording.
        bench.callback(false);
        bench.callback(true);
    };
    bench.on_pass[4] = [&] { bench.menu.push_back("exit"); };
    App app = bench.make();
    ASSERT_TRUE(run(app));
    // Exactly one dialog shows that the second press was not refused as well.
    EXPECT_EQ(std::ranges::count(bench.calls, std::string("dialog:not yet")), 1);
    EXPECT_TRUE(has_record(log, "INFO  sotto] Recording started"));
    EXPECT_FALSE(has_record(log, "INFO  sotto] Recording stopped")) << "the chord is still held";
}

TEST(App, ADictationRunsThroughTheLoop) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    // The script reads audio until the capture ends and gives its text after that, so the result
    // depends on the release in pass 2.
    bench.lab->add_script({read_to_end(), final_text("你好"), finished()});
    bench.on_pass[1] = [&] { bench.callback(true); };
    bench.on_pass[2] = [&] { bench.callback(false); };
    bench.on_pass[3] = [&] {
        // Keep pumping until the result has been handled, then quit.
        bench.quit_after = 1 << 30;
    };
    // The flag is also false before the press has been handled; the pass count keeps the loop from
    // quitting that early. After that the flag drops only when the session is over.
    bench.state.quit_when = [&] { return bench.passes > 3 && !SESSION_ACTIVE.load(); };
    App app = bench.make();
    ASSERT_TRUE(run(app));
    // The text is pasted after capture has stopped, and the tray returns to idle after the notice.
    // As the platform ends the loop here, there is no "cleanup_lock" in the list.
    EXPECT_EQ(without(without(bench.calls, "register_overlay_class"), "overlay:text:"),
              (Calls{"tray:created", "check_accessibility", "install_hotkey", "tray:Recording", "sound:start",
                     "overlay:show", "capture:start:16000", "tray:Recognizing", "overlay:hide", "sound:stop",
                     "capture:stop", "paste:你好|restore", "notify:Sotto 语音识别|你好", "tray:Idle",
                     "uninstall_hotkey", "destroy_overlay", "tray:removed"}));
}

TEST(App, TheIdleLoopWaitsForEventsWhileADictationKeepsItsTenMillisecondPasses) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    bench.lab->add_script({read_to_end(), final_text("你好"), finished()});
    // Passes 1 and 2 are left without input so that the idle waits before the press can be seen.
    bench.on_pass[3] = [&] { bench.callback(true); };
    bench.on_pass[5] = [&] { bench.callback(false); };
    // Two more passes once the dictation has ended and its events are all in.
    int ended_at = 0;
    // Asks for more than an inactive session: the latest pass must also have waited ('w'), because
    // the loop goes on with short sleeps ('s') while events are still to come.
    bench.state.quit_when = [&] {
        const bool ended = bench.passes > 5 && !SESSION_ACTIVE.load() && !bench.state.pauses.empty() &&
                           bench.state.pauses.back() == 'w';
        // Noted once, at the first pass that meets the condition. If that is pass 9, the loop ends
        // at pass 11.
        if (ended && ended_at == 0) ended_at = bench.passes;
        return ended_at != 0 && bench.passes >= ended_at + 2;
    };
    App app = bench.make();
    ASSERT_TRUE(run(app));
    EXPECT_EQ(std::count(bench.calls.begin(), bench.calls.end(), "tray:Idle"), 1);
    // Idle before the press, 10 ms passes from the press until the session's last
    // event, idle again after it.
    const std::string& p = bench.state.pauses;
    // The string has one letter per pass, pass 1 at index 0. The length is checked first because
    // the positions below rely on it.
    ASSERT_GE(p.size(), 6u) << p;
    EXPECT_EQ(p.substr(0, 2), "ww") << p;
    const auto first_sleep = p.find('s');
    const auto last_sleep = p.rfind('s');
    // Index 2 is pass 3, the pass of the press: the loop has to switch to short sleeps in that
    // same pass.
    EXPECT_EQ(first_sleep, 2u) << p;
    // Held through pass 4; the pass of the release may already see the session's
    // last event when the recognition threads are quick (then it waits at once).
    EXPECT_GE(last_sleep, 3u) << p;
    // The first wait after the press comes right behind the last sleep, so the sleeps form one
    // unbroken run.
    EXPECT_EQ(p.find('w', first_sleep), last_sleep + 1) << p;
    EXPECT_EQ(p.substr(last_sleep + 1), std::string(p.size() - last_sleep - 1, 'w')) << p;
}

// ---- the chord while the settings window is open ----------------------------------------

// A settings window during which the user works the chord. The hotkey reports
// those keys either inside the window's own loop or, as the X11 hotkey does (its
// connection is read only by the main loop's pump), in the first pump after it.
class ChordWhileOpen final : public SettingsWindow {
public:
    // The keys are the window's own copy, but the state is only referred to and must outlive the
    // window.
    ChordWhileOpen(FakeState& s, std::vector<bool> keys, bool in_window)
        : s_(s), keys_(std::move(keys)), in_window_(in_window) {}
    // Stands in for a window that blocks the main loop: it returns at once, with the keys either
    // already reported or due in the next pass.
    void open() override {
        s_.calls.push_back("settings");
        // Captures this and may be stored in on_pass, so the window object has to stay alive until
        // run() returns.
        auto report = [this] {
            for (const bool pressed : keys_) s_.callback(pressed);
        };
        // Opened in pass 2, the keys would arrive in pass 3. This replaces any action already set
        // for that pass, so a test must keep the pass after the window free.
        if (in_window_) report();
        else s_.on_pass[s_.passes + 1] = report;
    }

private:
    FakeState& s_;
    std::vector<bool> keys_;
    bool in_window_;
};

// Runs the key sequences by both routes. Presses and releases made behind the window collapse into
// at most one pending start and one pending stop; what counts afterwards is whether the chord is
// held and whether a recording was running. "released, held again" therefore carries on with its
// one recording, while "two taps" starts none.
TEST(App, ChordPressesWhileTheSettingsWindowIsOpenDoNotReplayAsAnEmptyRecording) {
    const struct Case {
        const char* name;
        bool recording_before;   // the chord held since before the window opened
        std::vector<bool> keys;  // presses (true) and releases (false) while it is open
        bool recording_after;    // a recording runs once the window has closed
        int recordings;          // recordings started in all
    } cases[] = {
        {"a tap", false, {true, false}, false, 0},
        {"two taps", false, {true, false, true, false}, false, 0},
        {"a tap, then held", false, {true, false, true}, true, 1},
        {"held", false, {true}, true, 1},
        {"nothing", false, {}, false, 0},
        {"released", true, {false}, false, 1},
        {"released, tapped", true, {false, true, false}, false, 1},
        {"released, held again", true, {false, true}, true, 1},
    };
    for (const Case& c : cases) {
        for (const bool in_window : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (in_window ? ", reported in the window" : ", reported after it"));
            IsolatedConfigHome home;
            LogCapture log;
            AppBench bench;
            // One script for each recording expected, and none where no recording may start.
            for (int i = 0; i < c.recordings; ++i)
                bench.lab->add_script({read_to_end(), final_text("说完了"), finished()});
            ChordWhileOpen window(bench.state, c.keys, in_window);
            if (c.recording_before) bench.on_pass[1] = [&] { bench.callback(true); };
            bench.on_pass[2] = [&] { bench.menu.push_back("settings"); };
            // Once the window's keys are in: whether a recording runs, then the chord's release.
            std::optional<bool> capturing_after;
            // Pass 6 is late enough for the keys to have arrived by either route.
            bench.on_pass[6] = [&] {
                // More starts than stops means that a capture is running at this moment.
                capturing_after = std::ranges::count(bench.calls, "capture:start:16000") >
                                  std::ranges::count(bench.calls, "capture:stop");
                // Ends a recording that is still held, or the session would stay active and
                // quit_when below would not come true. Where the chord is already up, another
                // release would be an extra event.
                if (CHORD_HELD.load()) bench.callback(false);
            };
            bench.state.quit_when = [&] { return bench.passes > 7 && !SESSION_ACTIVE.load(); };
            // Built by hand and not with make(), because this window takes the place of the
            // bench's own settings window.
            App app{bench.fakes.platform,  bench.fakes.hotkey, bench.fakes.tray, window,
                    bench.fakes.desktop(), bench.fakes.audio,  bench.backends};
            ASSERT_TRUE(run(app));

            // An optional compared with a plain bool: if pass 6 was never reached it is empty and
            // equals neither value, so the check fails.
            EXPECT_EQ(capturing_after, c.recording_after);
            EXPECT_EQ(bench.lab->started(), static_cast<std::size_t>(c.recordings));
            // Keeps the sounds and pastes only. A start without its stop and paste would show up
            // as a gap in the list.
            const Calls sounds = [&] {
                Calls out;
                for (const auto& call : bench.calls) {
                    if (call.starts_with("sound:") || call.starts_with("paste:")) out.push_back(call);
                }
                return out;
            }();
            Calls expected;
            // With no recordings the list stays empty, so a stray start sound fails the test too.
            for (int i = 0; i < c.recordings; ++i) {
                for (const char* call : {"sound:start", "sound:stop", "paste:说完了|restore"}) expected.push_back(call);
            }
            EXPECT_EQ(sounds, expected) << "every recording that starts is a whole dictation";
        }
    }
}

TEST(App, SettlingRequestsFollowsTheChordsStateNow) {
    // The first four columns are the state before the call, the last two the requests that may
    // remain. With both pending, the start survives if the chord is held and nothing records, and
    // the stop survives if the chord is up while recording. When held and recording agree, both
    // go, since the state is already the one wanted.
    const struct {
        bool started, stopped, held, recording;
        bool started_after, stopped_after;
    } cases[] = {
        // Only one request pending: nothing to settle.
        {true, false, true, false, true, false},
        {false, true, false, true, false, true},
        {false, false, false, false, false, false},
        // Both pending: the chord's state decides.
        {true, true, false, false, false, false},
        {true, true, true, false, true, false},
        {true, true, false, true, false, true},
        {true, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.started << c.stopped << c.held << c.recording);
        // Used just for its constructor and destructor, which clear the flags around the row.
        AppBench bench;
        RECORDING_STARTED.store(c.started);
        RECORDING_STOPPED.store(c.stopped);
        CHORD_HELD.store(c.held);
        settle_requests_made_while_away(c.recording);
        EXPECT_EQ(RECORDING_STARTED.load(), c.started_after);
        EXPECT_EQ(RECORDING_STOPPED.load(), c.stopped_after);
        // The chord's state is input only; settling must leave it as it was.
        EXPECT_EQ(CHORD_HELD.load(), c.held);
    }
}

// ---- the configuration-reset offer ------------------------------------------------------

TEST(App, AnUnparsableConfigurationIsResetOnlyWhenTheUserAgrees) {
    for (const bool agree : {true, false}) {
        SCOPED_TRACE(agree ? "是" : "否");
        IsolatedConfigHome home;
        const auto path = home.sotto_dir() / "config.toml";
        std::filesystem::create_directories(home.sotto_dir());
        {
            // The inner block closes the stream, so the text is on disk before the file is loaded.
            std::ofstream f(path);
            f << "[api]\nbackend = \n";
        }
        // Loaded here first to obtain the very error that run() will meet; its texts are compared
        // with the question, the log and the result.
        const auto failure = Config::load();
        ASSERT_FALSE(failure);
        const Error load_error = failure.error();
        // The name a reset in this second (or the next) would take.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        // Takes the name that a reset within this second would choose. The reset must then pick
        // another, which is why the pattern below allows a further "-1" or the like; if the clock
        // has moved on, the plain name is free.
        const auto earlier = home.sotto_dir() / (std::string("config.toml.broken-") + stamp);
        write_text(earlier, "kept by an earlier reset");

        LogCapture log;
        AppBench bench;
        bench.answer_yes = agree;
        // One pass is enough where the user agrees; after a refusal run() returns before the loop.
        bench.quit_after = 0;
        App app = bench.make();
        const Status result = run(app);

        ASSERT_EQ(bench.questions.size(), 1u);
        EXPECT_EQ(bench.questions[0], "配置文件解析失败：\n" + load_error.message() + "\n\n文件路径：" + path.string() +
                                          "\n\n是否恢复为默认配置？（当前配置将丢失）");
        EXPECT_TRUE(has_record(log, "WARN  sotto] Config load failed: " + load_error.full()));
        // A reset keeps the file it replaces beside the new one; one kept earlier stays as it is.
        std::vector<std::filesystem::path> kept;
        // Collects whatever else lies in the folder. Any other file that run() left there would be
        // counted as well and break the size checks below.
        for (const auto& e : std::filesystem::directory_iterator(home.sotto_dir())) {
            if (e.path().filename() != "config.toml" && e.path().filename() != earlier.filename()) {
                kept.push_back(e.path());
            }
        }
        EXPECT_EQ(read_text(earlier), "kept by an earlier reset");
        if (agree) {
            ASSERT_TRUE(result) << result.error().full();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(
                std::regex_match(kept[0].filename().string(), std::regex(R"(config\.toml\.broken-\d{8}-\d{6}(-\d+)?)")))
                << kept[0];
            EXPECT_EQ(read_text(kept[0]), "[api]\nbackend = \n");
            EXPECT_TRUE(has_record(log, "WARN  sotto] Unreadable config file kept as " + kept[0].string()));
            // A local copy, so that both searches below run over the same container and their
            // iterators can be compared.
            const auto records = log.records();
            // The two records must be neighbours: the note about the kept file comes directly
            // before the reset.
            EXPECT_EQ(std::ranges::find(records, "WARN  sotto] Unreadable config file kept as " + kept[0].string()) + 1,
                      std::ranges::find(records, "INFO  sotto] Config reset to defaults by user"));
            EXPECT_TRUE(has_record(log, "INFO  sotto] Config reset to defaults by user"));
            auto reloaded = Config::load();
            ASSERT_TRUE(reloaded);
            EXPECT_EQ(*reloaded, Config{});
            // Index 0 is the yes/no question, so start-up follows it directly.
            EXPECT_EQ(bench.calls[1], "register_overlay_class") << "start-up went on";
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), load_error);
            // The whole list: after a refusal nothing of start-up may run, not even the overlay
            // class.
            EXPECT_EQ(bench.calls, (Calls{"yes_no", "dialog:请手动修复配置文件后重新启动 Sotto。"}));
            EXPECT_EQ(read_text(path), "[api]\nbackend = \n") << "the file is left for the user to fix";
            EXPECT_TRUE(kept.empty());
        }
    }
}

TEST(App, AResetThatCannotBeSavedEndsStartUp) {
    IsolatedConfigHome home;
    // A folder where the file should be: it can be neither read nor replaced.
    std::filesystem::create_directories(home.sotto_dir() / "config.toml" / "x");
    const auto failure = Config::load();
    ASSERT_FALSE(failure);
    // Tried in advance so that the dialog's text can be compared with the real message of this
    // system.
    const Status save_failure = Config{}.save();
    ASSERT_FALSE(save_failure);

    LogCapture log;
    AppBench bench;
    bench.answer_yes = true;
    App app = bench.make();
    const Status result = run(app);
    ASSERT_FALSE(result);
    // The caller gets the error from loading; the failed save is told to the user in the dialog
    // alone.
    EXPECT_EQ(result.error(), failure.error());
    EXPECT_EQ(bench.calls, (Calls{"yes_no", "dialog:无法保存默认配置：" + save_failure.error().message()}));
}

// ---- the process entry ------------------------------------------------------------------

TEST(App, MainReportsStartUpFailuresWithTheirMessageAndStatusOne) {
    // setup breaks one part of the bench before app_main() starts, and record is the log line that
    // must result.
    struct Case {
        std::string name;
        std::function<void(AppBench&)> setup;
        std::string record;
    };
    // The message spans several lines, while the expected record holds its first line only.
    const std::string hotkey_message =
        "无法创建全局键盘监听。\n\n请在 系统设置 → 隐私与安全性 → 辅助功能 中授权 Sotto。";
    const std::vector<Case> cases = {
        {"tray", [](AppBench& b) { b.tray_error = Error::with_cause("Failed to build tray icon", "no tray host"); },
         "ERROR sotto] Fatal error: Failed to build tray icon"},
        {"hotkey", [&](AppBench& b) { b.hotkey_error = Error::with_cause(hotkey_message, "XOpenDisplay failed"); },
         "ERROR sotto] Fatal error: 无法创建全局键盘监听。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedConfigHome home;
        LogCapture log;
        AppBench bench;
        c.setup(bench);
        App app = bench.make();
        EXPECT_EQ(app_main(app), 1);
        EXPECT_TRUE(has_record(log, "INFO  sotto] Sotto v0.1.0 starting"));
        EXPECT_TRUE(has_record(log, c.record)) << log.text();
        // The whole log is searched, not one record, so a cause written on a line of its own would
        // be found too.
        EXPECT_EQ(log.text().find("no tray host"), std::string::npos) << "the message alone, without causes";
        EXPECT_EQ(log.text().find("XOpenDisplay"), std::string::npos);
    }
}

TEST(App, MainEndsAtOnceWhenAnotherInstanceRunsAndReturnsZeroAfterQuitting) {
    IsolatedConfigHome home;
    {
        LogCapture log;
        AppBench bench;
        // A second instance is not an error: the status is 0, and the process ends before the file
        // logger is set up, so the log stays empty.
        bench.singleton_ok = false;
        App app = bench.make();
        EXPECT_EQ(app_main(app), 0);
        EXPECT_EQ(bench.calls, Calls{"ensure_singleton"});
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log;
        AppBench bench;
        bench.quit_after = 0;
        App app = bench.make();
        EXPECT_EQ(app_main(app), 0);
        // The instance check has to precede the logger, which a second instance must not reach.
        EXPECT_EQ(bench.calls[0], "ensure_singleton");
        EXPECT_EQ(bench.calls[1], "init_file_logger");
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.records().at(0), "INFO  sotto] Sotto v0.1.0 starting");
    }
}

TEST(App, MissingCredentialsOnlyWarnAtStartUp) {
    IsolatedConfigHome home;
    Config config;
    // A backend that needs credentials, with none filled in. run() must still succeed, so that the
    // user can reach the settings.
    config.api.backend = "volcano";
    // Without modifiers the logged hotkey begins with a bare plus sign, "+LCmd".
    config.hotkey.modifiers = {};
    ASSERT_TRUE(config.save());
    LogCapture log;
    AppBench bench;
    bench.quit_after = 0;
    App app = bench.make();
    ASSERT_TRUE(run(app));
    EXPECT_TRUE(has_record(log, "WARN  sotto] API credentials not configured — open Settings to configure"));
    EXPECT_TRUE(has_record(log, "INFO  sotto] Keyboard hook installed. Hotkey: +LCmd"));
    EXPECT_EQ(without(bench.calls, "tray:"), (Calls{"register_overlay_class", "check_accessibility", "install_hotkey",
                                                    "uninstall_hotkey", "destroy_overlay"}));
}

// The modifiers are joined with "+", then one more "+" and the key follow. With none the join is
// empty and the plus remains: "+LCmd". Two give "ctrl+alt+Space", in the order they are listed.
TEST(App, HotkeyText) {
    EXPECT_EQ(hotkey_text(HotkeyConfig{}), "ctrl+LCmd");
    EXPECT_EQ(hotkey_text(HotkeyConfig{{}, "LCmd"}), "+LCmd");
    EXPECT_EQ(hotkey_text(HotkeyConfig{{"ctrl", "alt"}, "Space"}), "ctrl+alt+Space");
}

}  // namespace
}  // namespace sotto::test
