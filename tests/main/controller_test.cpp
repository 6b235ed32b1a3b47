// Whole dictations through the real controller, channels and runtime; the desktop
// and the recognition sessions are recording fakes.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "dictation_fixture.hpp"
#include "history/history.hpp"
#include "overlay/volume_bar.hpp"

using namespace std::chrono_literals;
using sotto::AudioChunk;
using sotto::Config;
using sotto::Error;
using sotto::RECORDING_STARTED;
using sotto::RECORDING_STOPPED;
using sotto::SESSION_ACTIVE;
using Calls = std::vector<std::string>;

namespace sotto::test {
namespace {

// Each chunk is filled with its own index, so chunks differ in content as well as order; the cast
// wraps after 255. A count of zero gives an empty list.
std::vector<AudioChunk> chunks(int n, std::size_t size = 320) {
    std::vector<AudioChunk> out;
    for (int i = 0; i < n; ++i) out.emplace_back(size, static_cast<std::uint8_t>(i));
    return out;
}

// A failed load is reported with EXPECT and turned into an empty list, because the ASSERT macros
// return without a value and cannot be used in a function that returns one. Callers that index the
// result check its size first.
std::vector<HistoryEntry> history() {
    auto h = load_history();
    EXPECT_TRUE(h) << h.error().full();
    return h ? *h : std::vector<HistoryEntry>{};
}

// These constants hold the whole recorded call, prefix included, so they can stand directly in an
// expected call list.
constexpr char kApiDialog[] = "dialog:API 未配置。\n\n请右键点击托盘图标 → 设置，填写 App ID 和 Token。";
constexpr char kDeviceDialog[] = "dialog:麦克风设备异常（可能已断开连接）。\n\n请检查麦克风后重试。";

// ---- the normal road -----------------------------------------------------------------

TEST_F(DictationTest, ANormalDictationDeliversTheReplacedText) {
    // Each setting here shows up in the expected calls: muting adds the mute:on and mute:off pair,
    // and turning clipboard restoring off makes the paste record end in "|keep" instead of the
    // "|restore" seen under the defaults. The first replacement rule does not match; the second
    // must match although the recognised text carries a trailing full stop.
    write_config([](Config& c) {
        c.feedback.mute_system_audio = true;
        c.output.restore_clipboard = false;
        c.replacements = {{"别的", "x"}, {"你好世界", "Hello, world"}};
    });
    chunks_to_emit_ = chunks(5);
    // The two gates hold the session at known points, so the test can compare exact call lists
    // without racing it: one before the first partial, one between the end of the audio and the
    // final text.
    auto heard = std::make_shared<Gate>();
    auto stopped = std::make_shared<Gate>();
    // Four of these steps send an event: two partials, the final and the finish. That is where the
    // four entries in send_results at the end of the test come from.
    lab_->add_script({read_chunks(5), hold(heard), partial("你好"), partial(""), read_to_end(), hold(stopped),
                      final_text("你好世界。"), finished()});

    press();
    pass();
    // Start steps in order; the level bar is drawn after the pass's sleep.
    EXPECT_EQ(calls_,
              (Calls{"tray:Recording", "mute:on", "sound:start", "overlay:show", "capture:start:16000", bar_text()}));
    EXPECT_TRUE(SESSION_ACTIVE.load());
    EXPECT_TRUE(logged("INFO  sotto] Recording started"));

    // The first partial replaces the bar for the rest of the dictation; an empty one changes nothing.
    heard->open.store(true);
    ASSERT_TRUE(pump_until([&] { return calls_.back() == "overlay:text:🎙️ 你好"; }));
    // A level of 90 would draw a full bar, so if the bar were still being drawn, one of these
    // passes would leave it as the last call in place of the partial text.
    level_ = 90;
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(calls_.back(), "overlay:text:🎙️ 你好");

    // The clock is the test's own. Moving it between the start and the stop makes the recording
    // exactly 1500 ms long, the duration expected in the history below.
    now_ += 1500ms;
    release();
    // The mark can follow release() because the stop work is recorded during the next pass, not by
    // the release itself.
    const auto at_stop = mark();
    pass();
    // Output restored before the stop sound; capture released last.
    EXPECT_EQ(calls(at_stop), (Calls{"tray:Recognizing", "overlay:hide", "mute:off", "sound:stop", "capture:stop"}));
    EXPECT_TRUE(SESSION_ACTIVE.load()) << "the dictation lasts until its result";
    EXPECT_TRUE(logged("INFO  sotto] Recording stopped"));

    const auto at_result = mark();
    stopped->open.store(true);
    ASSERT_TRUE(pump_until_idle());
    // The full stop of the recognised text is gone: the replacement stands for the whole
    // utterance, and the paste, the notification and the history all get the replaced text. The
    // log keeps the text as recognised.
    EXPECT_EQ(calls(at_result), (Calls{"paste:Hello, world|keep", "notify:Sotto 语音识别|Hello, world", "tray:Idle"}));
    EXPECT_EQ(tray_states(), (Calls{"Recording", "Recognizing", "Idle"}));
    EXPECT_TRUE(logged("INFO  sotto] Final ASR result: 你好世界。"));
    EXPECT_TRUE(logged("INFO  sotto] Applied replacement rule: 你好世界。 -> Hello, world"));

    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].text, "Hello, world");
    EXPECT_EQ(h[0].duration_ms, 1500u);

    // Every chunk captured reached the session before it saw the end of the audio.
    ASSERT_TRUE(pump_until([&] { return session_done(0); }));
    // 5 chunks of 320 bytes must add up to 1600 bytes, so a chunk lost, cut short or sent twice
    // shows in one of the two counts.
    const auto rec = lab_->records().at(0);
    EXPECT_EQ(rec.backend, "selfhost");
    EXPECT_EQ(rec.args, (Calls{"ws://builtin.example/", "zh-CN", "builtin-token"}));
    EXPECT_EQ(rec.chunks, 5);
    EXPECT_EQ(rec.bytes, 5u * 320u);
    EXPECT_TRUE(rec.audio_closed);
    // The session's sends all reached the controller.
    EXPECT_EQ(rec.send_results, (std::vector<bool>{true, true, true, true}));
}

// With an empty final, the pass that ends the dictation goes straight to the idle tray: no paste,
// no notification, no history entry and no result line in the log.
TEST_F(DictationTest, AnEmptyFinalEndsTheDictationWithoutOutputAndFeedbackSettingsAreHonoured) {
    write_config([](Config& c) {
        c.feedback.show_overlay = false;
        c.feedback.play_sound = false;
        c.feedback.mute_system_audio = false;
    });
    lab_->add_script({read_to_end(), final_text(""), finished()});
    press();
    pass();
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
    // No show, no sound, no mute; hide and update_text are harmless without a window.
    EXPECT_EQ(calls(), (Calls{"tray:Recording", "capture:start:16000", "tray:Recognizing", "overlay:hide",
                              "capture:stop", "tray:Idle"}));
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(logged("INFO  sotto] Final ASR result: "));
}

// The order of args depends on the backend: address, language and token for selfhost; app ID,
// token, resource and language for the other one.
struct BackendCase {
    std::string name;
    std::function<void(Config&)> edit;
    std::string backend;
    Calls args;
};

// The cases run one after another on the same controller, so they also show that an edited
// configuration takes effect at the next press without a restart.
TEST_F(DictationTest, TheBackendIsSelfhostOnlyWhenNamedExactly) {
    const std::vector<BackendCase> cases = {
        {"default", [](Config&) {}, "selfhost", {"ws://builtin.example/", "zh-CN", "builtin-token"}},
        {"own server",
         [](Config& c) {
             c.api.selfhost_url = "wss://asr.example:9443/";
             c.api.selfhost_token = "t-1";
             c.api.language = "en-US";
         },
         "selfhost",
         {"wss://asr.example:9443/", "en-US", "t-1"}},
        {"volcano",
         [](Config& c) {
             c.api.backend = "volcano";
             c.api.appid = "app";
             c.api.token = "tok";
             c.api.resource_id = "res";
         },
         "volcano",
         {"app", "tok", "res", "zh-CN"}},
        {"other spelling",
         [](Config& c) {
             c.api.backend = "SelfHost";
             c.api.appid = "app";
             c.api.token = "tok";
         },
         "volcano",
         {"app", "tok", "volc.seedasr.sauc.duration", "zh-CN"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each write starts from the defaults rather than from the previous case: the resource set
        // to "res" in the third case is back to its default in the fourth, and so is the language
        // after "en-US".
        write_config(cases[i].edit);
        press();
        pass();
        release();
        pass();
        ASSERT_TRUE(pump_until_idle());
        // The dictation can be over before the session has completed its record, so the test waits
        // for the record to be done before reading it.
        ASSERT_TRUE(pump_until([&] { return lab_->records().size() == i + 1 && lab_->records()[i].done; }));
        const auto rec = lab_->records()[i];
        EXPECT_EQ(rec.backend, cases[i].backend);
        EXPECT_EQ(rec.args, cases[i].args);
    }
    // One start for each of the four cases: none was refused and none started twice.
    EXPECT_EQ(count_logged("INFO  sotto] Recording started"), 4);
}

// ---- refused starts ------------------------------------------------------------------

TEST_F(DictationTest, WithoutCredentialsTheStartIsRefusedWithADialog) {
    write_config([](Config& c) {
        c.api.backend = "volcano";
        c.api.token = "tok";  // App ID missing
    });
    press();
    pass();
    EXPECT_EQ(calls_, (Calls{"tray:Error", kApiDialog}));
    EXPECT_FALSE(SESSION_ACTIVE.load());
    // The request flag is cleared although the start was refused; left set, it would bring the
    // dialog up again on the following pass.
    EXPECT_FALSE(RECORDING_STARTED.load());
    EXPECT_TRUE(logged("WARN  sotto] Cannot start recording: API not configured"));
    // The release that follows a refused start must find no recording, so the list stays at its
    // two calls.
    release();
    pass();
    EXPECT_EQ(calls_.size(), 2u) << "nothing to stop";
    EXPECT_EQ(lab_->started(), 0u);
}

TEST_F(DictationTest, ABlockedDictationShowsItsNoticeWhileHeldOrItsFailureAndRecordsNothing) {
    // Collects what the controller asks the check, so the test can verify both the values passed
    // and whether it was asked at all.
    std::vector<std::pair<std::string, std::string>> asked;
    // The language picks the outcome, which lets the rest of the test switch between the three by
    // editing the configuration: "zh-CN", the default, gives a notice, "ja-JP" a failure, and
    // anything else lets the dictation go ahead.
    backends_->block = [&](const std::string& url, const std::string& language) -> std::optional<DictationBlock> {
        asked.emplace_back(url, language);
        if (language == "zh-CN") return DictationBlock{DictationBlock::Kind::Notice, "语音识别模型下载中（37%）"};
        if (language == "ja-JP") return DictationBlock{DictationBlock::Kind::Failure, "模型未能下载\n\n原因：offline"};
        return std::nullopt;
    };

    // A notice: on the overlay while the chord is held, gone with the release;
    // no recording, no sound, no session, no paste, no history.
    press();
    pass();
    EXPECT_EQ(calls_, (Calls{"overlay:show", "overlay:text:语音识别模型下载中（37%）"}));
    EXPECT_FALSE(SESSION_ACTIVE.load());
    EXPECT_TRUE(logged("INFO  sotto] Dictation not started: 语音识别模型下载中（37%）"));
    release();
    pass();
    EXPECT_EQ(calls_, (Calls{"overlay:show", "overlay:text:语音识别模型下载中（37%）", "overlay:hide"}));
    EXPECT_EQ(lab_->started(), 0u);
    // Checks for the file itself rather than an empty history, so even creating an empty one would
    // count as a failure.
    EXPECT_FALSE(std::filesystem::exists(home_.sotto_dir() / "history.json"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"ws://builtin.example/", "zh-CN"}))
        << "the resolved endpoint";

    // Without the overlay the notice comes as a notification.
    write_config([](Config& c) { c.feedback.show_overlay = false; });
    std::size_t from = mark();
    press();
    pass();
    release();
    pass();
    // One call for the whole press and release: with the overlay off, nothing was shown, so the
    // release has nothing to hide.
    EXPECT_EQ(calls(from), (Calls{"notify:Sotto 语音识别|语音识别模型下载中（37%）"}));

    // A failure: the error dialog and the tray's error state.
    write_config([](Config& c) { c.api.language = "ja-JP"; });
    from = mark();
    press();
    pass();
    EXPECT_EQ(calls(from), (Calls{"tray:Error", "dialog:模型未能下载\n\n原因：offline"}));
    EXPECT_TRUE(logged("WARN  sotto] Dictation not started: 模型未能下载"));
    release();
    pass();
    // Unlike the notice, the failure leaves nothing on the overlay, so the release adds no hide.
    EXPECT_EQ(calls(from).size(), 2u);

    // What goes ahead is a normal dictation; the cloud backend is never asked.
    write_config([](Config& c) { c.api.language = "en-US"; });
    lab_->add_script({read_to_end(), final_text("hello"), finished()});
    press();
    pass();
    EXPECT_TRUE(SESSION_ACTIVE.load());
    release();
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(lab_->started(), 1u);
    // The language is back to "zh-CN", for which the check would answer with a notice. The
    // dictation starting anyway, with the number of questions unchanged, shows that the check was
    // skipped for this backend.
    write_config([](Config& c) {
        c.api.backend = "volcano";
        c.api.appid = "a";
        c.api.token = "t";
        c.api.language = "zh-CN";
    });
    const std::size_t before = asked.size();
    lab_->add_script({read_to_end(), finished()});
    press();
    pass();
    release();
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(asked.size(), before);
    EXPECT_EQ(lab_->started(), 2u);
}

TEST_F(DictationTest, ACaptureFailureEndsTheStartWithADialogAndRestoresOutput) {
    // Muting is on so that the failed start has an output change to undo; without it the missing
    // mute:off would go unnoticed.
    write_config([](Config& c) { c.feedback.mute_system_audio = true; });
    capture_error_ = Error::with_cause("Failed to open the default input device", "Connection refused");
    press();
    pass();
    // Capture is the last start step, so by the time it fails the tray, the mute, the sound and
    // the overlay have already acted. The list shows the undoing, with the dialog after it. This
    // dialog carries the message without its cause, while a session failure shows both.
    EXPECT_EQ(calls_, (Calls{"tray:Recording", "mute:on", "sound:start", "overlay:show", "capture:start:16000",
                             "tray:Error", "overlay:hide", "mute:off",
                             "dialog:无法启动麦克风录音:\n\nFailed to open the default input device"}));
    EXPECT_TRUE(logged("ERROR sotto] Failed to start audio capture: Failed to open the default input device"));
    EXPECT_FALSE(SESSION_ACTIVE.load());
    EXPECT_FALSE(controller_->capturing());
    EXPECT_FALSE(controller_->has_event_receiver());
    // No task was launched: the session starts after the microphone has opened, so a failed
    // capture leaves nothing to cancel.
    EXPECT_EQ(runtime_->active_tasks(), 0u);
    EXPECT_EQ(lab_->started(), 0u);

    // The next press starts normally once the microphone works again.
    capture_error_.reset();
    // The chord still counts as held after the failure. Its release is consumed first, so that it
    // cannot stop the recording started next.
    release();
    pass();
    press();
    pass();
    EXPECT_TRUE(controller_->capturing());
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
}

// ---- failures during a dictation --------------------------------------------------------

TEST_F(DictationTest, ASessionFailureWhileRecordingStopsCaptureAtOnce) {
    write_config([](Config& c) { c.feedback.mute_system_audio = true; });
    chunks_to_emit_ = chunks(3);
    // The session fails at its first step, without reading the captured chunks, so the failure
    // comes while the chord is still held.
    lab_->add_script({fail(Error::with_cause("Failed to connect to ws://127.0.0.1:1/", "Connection refused"))});
    press();
    pass();
    const std::string dialog = "dialog:语音识别失败:\n\nFailed to connect to ws://127.0.0.1:1/: Connection refused";
    ASSERT_TRUE(pump_until([&] { return called(dialog); }));
    // Still held, but the microphone is released and the output restored before the dialog.
    EXPECT_EQ(calls(), (Calls{"tray:Recording", "mute:on", "sound:start", "overlay:show", "capture:start:16000",
                              "tray:Error", "overlay:hide", "mute:off", "capture:stop", dialog}));
    EXPECT_TRUE(logged("ERROR sotto] ASR session error: Failed to connect to ws://127.0.0.1:1/: Connection refused"));
    // A failed session is logged twice: once where the session ended and once where the controller
    // handles the error. An error event sent by a running session gives the second line alone.
    EXPECT_TRUE(logged("ERROR sotto] ASR error: Failed to connect to ws://127.0.0.1:1/: Connection refused"));
    EXPECT_FALSE(SESSION_ACTIVE.load());

    // The task's Finished follows; the tray keeps showing the error.
    ASSERT_TRUE(pump_until([&] { return !controller_->has_event_receiver(); }));
    const auto before_release = mark();
    release();
    pass();
    EXPECT_EQ(calls(before_release), Calls{}) << "the release has nothing left to stop";
    EXPECT_FALSE(logged("INFO  sotto] Recording stopped"));
    EXPECT_EQ(tray_states(), (Calls{"Recording", "Error"}));

    // The next press is a new dictation.
    press();
    pass();
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
    // The error state lasts until the next recording replaces it; no idle state comes between the
    // two.
    EXPECT_EQ(tray_states(), (Calls{"Recording", "Error", "Recording", "Recognizing", "Idle"}));
}

// A session that throws is a failed session too: without that the dictation
// never ends and every later press is dropped.
TEST_F(DictationTest, ASessionThatThrowsEndsTheDictationLikeAFailedOne) {
    // Both cases must end in the error state; they differ in whether the stop has already run when
    // the exception comes, which decides whether "Recognizing" appears first.
    struct Case {
        std::string name;
        std::vector<Step> script;
        bool released_first;  // the chord is released before the session throws
        Calls trays;
    };
    const std::vector<Case> cases = {
        {"while recording", {throw_error("decoder crashed")}, false, {"Recording", "Error"}},
        {"after the release",
         {read_to_end(), partial("半"), throw_error("decoder crashed")},
         true,
         {"Recording", "Recognizing", "Error"}},
    };
    const std::string dialog = "dialog:语音识别失败:\n\ndecoder crashed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at_start = mark();
        // Both cases log the same message into one log, so the count before the case is kept and
        // exactly one more is expected.
        const int logged_before = count_logged("ERROR sotto] ASR session error: decoder crashed");
        lab_->add_script(c.script);
        press();
        pass();
        if (c.released_first) {
            release();
            pass();
        }
        ASSERT_TRUE(pump_until_idle());
        EXPECT_TRUE(called(dialog));
        EXPECT_EQ(count_logged("ERROR sotto] ASR session error: decoder crashed"), logged_before + 1);
        // tray_states() covers the whole test, so the states of this case are picked out from its
        // own mark; substr(5) drops the "tray:" prefix.
        std::vector<std::string> trays;
        for (const auto& call : calls(at_start))
            if (call.rfind("tray:", 0) == 0) trays.push_back(call.substr(5));
        EXPECT_EQ(trays, c.trays);
        EXPECT_FALSE(controller_->capturing());
        // In the first case the chord is still held here. Its release must be consumed before the
        // next press, or it would stop the new recording.
        if (!c.released_first) {
            release();
            pass();
        }

        // The next press is a new dictation that completes.
        lab_->add_script({read_to_end(), final_text("好"), finished()});
        press();
        pass();
        EXPECT_TRUE(controller_->capturing()) << "the press after a thrown session was dropped";
        release();
        pass();
        ASSERT_TRUE(pump_until_idle());
        EXPECT_EQ(calls_.back(), "tray:Idle");
    }
    // One entry from the successful dictation of each case; the thrown sessions added none.
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(DictationTest, AnErrorEventAfterTheStopShowsTheServerMessage) {
    lab_->add_script({read_to_end(), error_event("服务繁忙 \"busy\""), finished()});
    press();
    pass();
    const auto at_stop = mark();
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
    // The finish that follows the error event adds no "tray:Idle" at the end: the error stays
    // visible.
    EXPECT_EQ(calls(at_stop), (Calls{"tray:Recognizing", "overlay:hide", "sound:stop", "capture:stop", "tray:Error",
                                     "dialog:语音识别失败:\n\n服务繁忙 \"busy\""}));
    EXPECT_TRUE(logged("ERROR sotto] ASR error: 服务繁忙 \"busy\""));
    EXPECT_FALSE(logged("ERROR sotto] ASR session error: 服务繁忙 \"busy\"")) << "an event, not a failed session";
    EXPECT_TRUE(history().empty());
}

TEST_F(DictationTest, ADeviceFailureEndsTheDictationAndDiscardsItsLateEvents) {
    // The default clipboard setting matters below, where the late text is looked for as a paste
    // record ending in "|restore".
    write_config([](Config& c) { c.feedback.mute_system_audio = true; });
    chunks_to_emit_ = chunks(2);
    lab_->add_script({read_to_end(), final_text("不该出现"), finished()});
    press();
    pass();
    const auto at_failure = mark();
    // The callback does no more than set an atomic flag; the cleanup and the dialog happen in the
    // next pass, on the controller's side.
    stream_error_->store(true);  // the audio library's error callback
    pass();
    EXPECT_EQ(calls(at_failure), (Calls{"tray:Error", "overlay:hide", "mute:off", "capture:stop", kDeviceDialog}));
    EXPECT_TRUE(logged("WARN  sotto] Audio device error detected, terminating session"));
    EXPECT_FALSE(SESSION_ACTIVE.load());
    // Here the receiver is dropped at once, whereas after a session error it stays until the
    // finish. That is what makes the two late sends below fail.
    EXPECT_FALSE(controller_->has_event_receiver());

    // The session sees the audio end and its results go nowhere.
    ASSERT_TRUE(pump_until([&] { return session_done(0); }));
    EXPECT_EQ(lab_->records()[0].send_results, (std::vector<bool>{false, false}));
    // Extra passes give a stray result the chance to be handled, so that its absence means
    // something.
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_FALSE(called("paste:不该出现|restore"));

    release();
    pass();
    press();
    pass();
    EXPECT_TRUE(controller_->capturing()) << "the next press starts a new dictation";
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(tray_states(), (Calls{"Recording", "Error", "Recording", "Recognizing", "Idle"}));
}

TEST_F(DictationTest, PasteAndHistoryFailuresAreLoggedAndTheDictationCompletes) {
    // The paste and the history fail in the same dictation, to show that neither failure keeps the
    // other steps from running.
    paste_error_ = Error::with_cause("Failed to set the clipboard", "no display");
    auto path = history_path();
    ASSERT_TRUE(path);
    {
        std::ofstream f(*path);
        f << "{ not a history";
    }
    // The same append is made directly to learn the exact error text, which the notification must
    // repeat in full; the log line carries its message alone. It also confirms that the broken
    // file makes saving fail.
    const auto expected = append_history("probe", 0);
    ASSERT_FALSE(expected);

    lab_->add_script({read_to_end(), final_text("今天"), finished()});
    press();
    pass();
    const auto at_stop = mark();
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
    // The text is still shown in a notification after the failed paste, so the user can read it,
    // and the tray goes to idle rather than to its error state.
    EXPECT_EQ(
        calls(at_stop),
        (Calls{"tray:Recognizing", "overlay:hide", "sound:stop", "capture:stop", "paste:今天|restore",
               "notify:Sotto 语音识别|今天",
               "notify:Sotto 历史记录未保存|文字已输入，但未能存入历史记录：" + expected.error().full(), "tray:Idle"}));
    EXPECT_TRUE(logged("ERROR sotto] Failed to paste text: Failed to set the clipboard"));
    EXPECT_TRUE(logged("ERROR sotto] Failed to save history: " + expected.error().message()));
    EXPECT_EQ(read_text(*path), "{ not a history") << "an unreadable history is left alone";
}

// The configuration folder on a file system of its own that cannot take another
// byte (a tiny tmpfs, filled up), or, where nothing can be mounted, a folder that
// may not be written. `failure()` says why neither could be made.
class UnwritableConfigFolder {
public:
    // Tries the two ways in turn and remembers which one worked. If neither did, failure() is not
    // empty and the folder must not be relied on. The object has to outlive the writes under test,
    // since its destructor makes the folder usable again.
    explicit UnwritableConfigFolder(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        // The mount covers whatever the folder held until it is undone. With 16 KiB and blocks of
        // 4096 bytes, four blocks fill it.
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0700") == 0) {
            mounted_ = true;
            std::ofstream filler(dir / "filler", std::ios::binary);
            // Each block is flushed so that the lack of space is met inside the loop; a failed
            // flush marks the stream bad, the next write then fails and the loop ends.
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size())) filler.flush();
            reason_ = "No space left on device";
        } else if (::geteuid() != 0) {
            // Reading and entering the folder stay allowed, so looking up the history path works
            // and just creating a file in it fails.
            std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            reason_ = "Permission denied";
        } else {
            failure_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        }
    }
    // Undoes what the constructor did. The detaching unmount succeeds even if a file there is
    // still open, and restoring the owner's rights allows the folder to be removed afterwards.
    ~UnwritableConfigFolder() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        else std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    }
    const std::string& failure() const { return failure_; }
    const std::string& reason() const { return reason_; }  // the OS error a write meets

private:
    std::filesystem::path dir_;
    // Tells the destructor whether to unmount or to restore permissions.
    bool mounted_ = false;
    std::string reason_;
    std::string failure_;
};

TEST_F(DictationTest, AHistoryThatCannotBeWrittenIsToldAfterTheDeliveredText) {
    const auto path = history_path();
    ASSERT_TRUE(path);
    // The folder is made unwritable before the dictation starts and stays so until the end of the
    // test, including the last check that no file exists.
    UnwritableConfigFolder folder(path->parent_path());
    // Where neither way works, the environment cannot produce the situation, so the test is
    // skipped instead of failing.
    if (!folder.failure().empty()) GTEST_SKIP() << folder.failure();

    lab_->add_script({read_to_end(), final_text("磁盘满了"), finished()});
    press();
    pass();
    release();
    const auto at_stop = mark();
    pass();
    ASSERT_TRUE(pump_until_idle());
    // The message has the same form in both set-ups; just the operating system's reason differs,
    // so it is taken from the folder.
    const std::string error = "Failed to write history file: " + path->string() + ": " + folder.reason();
    EXPECT_EQ(calls(at_stop),
              (Calls{"tray:Recognizing", "overlay:hide", "sound:stop", "capture:stop", "paste:磁盘满了|restore",
                     "notify:Sotto 语音识别|磁盘满了",
                     "notify:Sotto 历史记录未保存|文字已输入，但未能存入历史记录：" + error, "tray:Idle"}))
        << "pasted, then told, without a dialog";
    EXPECT_TRUE(logged("ERROR sotto] Failed to save history: Failed to write history file: " + path->string()));
    // The failed write must leave no empty or partial history file behind, as a later load would
    // have to deal with it.
    EXPECT_FALSE(std::filesystem::exists(*path));
}

// ---- the duration limit and the second stop ---------------------------------------------

TEST_F(DictationTest, TheDurationLimitStopsTheRecordingAndALaterReleaseChangesNothing) {
    // The limit is tested at its edge: at 4999 ms the recording goes on, and 1 ms later, at
    // exactly 5000 ms, it stops.
    write_config([](Config& c) { c.audio.max_recording_seconds = 5; });
    auto gate = std::make_shared<Gate>();
    lab_->add_script({read_to_end(), hold(gate), final_text("限时"), finished()});
    press();
    pass();
    now_ += 4999ms;
    pass();
    EXPECT_TRUE(controller_->capturing());
    now_ += 1ms;
    const auto at_limit = mark();
    pass();
    EXPECT_TRUE(logged("INFO  sotto] Max recording duration reached (5s), auto-stopping"));
    EXPECT_EQ(calls(at_limit), (Calls{"tray:Recognizing", "overlay:hide", "sound:stop", "capture:stop"}));
    // The automatic stop leaves no stop request set, which could otherwise end a later recording.
    EXPECT_FALSE(RECORDING_STOPPED.load());

    // The chord is released while the result is still awaited: nothing runs twice.
    now_ += 3000ms;
    const auto at_release = mark();
    release();
    pass();
    EXPECT_EQ(calls(at_release), Calls{});
    EXPECT_EQ(count_logged("INFO  sotto] Recording stopped"), 1);

    // The gate kept the result back, so the release was certain to fall in the waiting period.
    gate->open.store(true);
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(calls(at_release), (Calls{"paste:限时|restore", "notify:Sotto 语音识别|限时", "tray:Idle"}));
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].duration_ms, 5000u) << "the duration of the recording, not of a second stop";
}

TEST_F(DictationTest, ALimitOfZeroNeverStopsAndAnUnreadableConfigurationFallsBackTo120s) {
    // Zero means no limit. Taken as a limit of zero seconds, it would stop the recording at once,
    // so the clock is moved two days ahead.
    write_config([](Config& c) { c.audio.max_recording_seconds = 0; });
    press();
    pass();
    now_ += 48h;
    pass();
    EXPECT_TRUE(controller_->capturing());
    EXPECT_FALSE(logged("INFO  sotto] Max recording duration reached (0s), auto-stopping"));

    // The file goes bad during the recording: defaults, with the limit at 120 s.
    auto path = config_path();
    ASSERT_TRUE(path);
    {
        std::ofstream f(*path);
        // The table header is not closed and the value is missing, so the file cannot be parsed;
        // the load below confirms that before the test relies on it.
        f << "[audio\nmax_recording_seconds = ";
    }
    ASSERT_FALSE(Config::load());
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());

    const auto at_second = mark();
    press();
    pass();
    EXPECT_TRUE(controller_->capturing()) << "defaults: selfhost counts as configured";
    EXPECT_EQ(calls(at_second), (Calls{"tray:Recording", "sound:start", "overlay:show", "capture:start:16000"}));
    // 119999 ms is still under the fallback limit of 120 s; the next millisecond reaches it.
    now_ += 119999ms;
    pass();
    EXPECT_TRUE(controller_->capturing());
    now_ += 1ms;
    pass();
    EXPECT_TRUE(logged("INFO  sotto] Max recording duration reached (120s), auto-stopping"));
    EXPECT_FALSE(controller_->capturing());
    ASSERT_TRUE(pump_until_idle());
}

// ---- hotkey requests -----------------------------------------------------------------

TEST_F(DictationTest, PressesWhileADictationRunsAreDroppedAndNothingIsQueued) {
    auto gate = std::make_shared<Gate>();
    lab_->add_script({read_to_end(), hold(gate), final_text("一"), finished()});
    press();
    press();  // two presses before the loop looks: one start
    pass();
    EXPECT_EQ(count_logged("INFO  sotto] Recording started"), 1);
    press();  // while recording
    pass();
    // The press is dropped by clearing its flag, not by leaving it set. A flag left set would
    // start a recording nobody asked for as soon as this dictation ended.
    EXPECT_FALSE(RECORDING_STARTED.load());
    release();
    pass();
    press();  // while recognising
    pass();
    EXPECT_FALSE(RECORDING_STARTED.load());
    EXPECT_EQ(count_logged("INFO  sotto] Recording started"), 1);
    gate->open.store(true);
    ASSERT_TRUE(pump_until_idle());
    // With the dictation over, a remembered press would start a new one during these passes.
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(count_logged("INFO  sotto] Recording started"), 1) << "the dropped press did not come back";
    EXPECT_EQ(lab_->started(), 1u);
}

TEST_F(DictationTest, AReleaseWhileIdleIsConsumedWithoutEffect) {
    release();
    pass();
    EXPECT_EQ(calls_, Calls{});
    EXPECT_FALSE(RECORDING_STOPPED.load());
    press();
    // Two passes, because a leftover stop request could be noticed either in the pass that starts
    // the recording or in the one after it.
    pass();
    pass();
    EXPECT_TRUE(controller_->capturing()) << "the old release did not stop the new recording";
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
}

TEST_F(DictationTest, APressAndAReleaseInOnePassRecordNothingAndFinishNormally) {
    lab_->add_script({read_to_end(), final_text("好"), finished()});
    press();
    release();
    pass();
    // (The result may already have been drained in the same pass.)
    auto first = calls();
    // Keeps the four start calls and the four stop calls, and drops the result if it has already
    // come. The min avoids padding a shorter list with empty strings.
    first.resize(std::min<std::size_t>(first.size(), 8));
    EXPECT_EQ(first, (Calls{"tray:Recording", "sound:start", "overlay:show", "capture:start:16000", "tray:Recognizing",
                            "overlay:hide", "sound:stop", "capture:stop"}));
    EXPECT_NE(calls_.back(), bar_text()) << "no bar once capture has stopped";
    ASSERT_TRUE(pump_until_idle());
    ASSERT_TRUE(pump_until([&] { return session_done(0); }));
    // No chunks were set up for capture, so the session gets an immediate end of audio instead of
    // waiting for data.
    EXPECT_EQ(lab_->records()[0].chunks, 0);
    EXPECT_TRUE(lab_->records()[0].audio_closed);
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].text, "好");
    // The clock was not moved between the start and the stop, so the length is zero, and an entry
    // of that length is still saved.
    EXPECT_EQ(h[0].duration_ms, 0u);
}

// ---- events around the end of a session ----------------------------------------------------

TEST_F(DictationTest, EventsAfterFinishedAreNotSeen) {
    auto gate = std::make_shared<Gate>();
    // The gate stands after the finish, so the two late events are sent when the controller has
    // already ended the dictation.
    lab_->add_script({read_to_end(), final_text("完成"), finished(), hold(gate), error_event("late"), partial("late")});
    press();
    pass();
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
    const auto after = mark();
    gate->open.store(true);
    ASSERT_TRUE(pump_until([&] { return session_done(0); }));
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(calls(after), Calls{});
    // The final and the finish were accepted; the error and the partial met a closed channel,
    // which the session sees as a failed send.
    EXPECT_EQ(lab_->records()[0].send_results, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(tray_states().back(), "Idle");
}

TEST_F(DictationTest, LeftoversOfAnEndedSessionCannotReachTheNextDictation) {
    auto gate = std::make_shared<Gate>();
    // This session reports an error and then stays alive at the gate, so it overlaps with the
    // second dictation. Its final text is the leftover that must not get through.
    lab_->add_script({error_event("连接断开"), hold(gate), final_text("旧的")});
    lab_->add_script({read_to_end(), final_text("新的"), finished()});
    press();
    pass();
    ASSERT_TRUE(pump_until([&] { return called("dialog:语音识别失败:\n\n连接断开"); }));
    EXPECT_TRUE(controller_->has_event_receiver()) << "the first session has not finished yet";
    release();
    pass();
    press();  // a new dictation while the first session is still running
    pass();
    EXPECT_TRUE(controller_->capturing());
    // The second session must be running before the gate opens, otherwise the old text would not
    // be sent into a dictation in progress.
    ASSERT_TRUE(pump_until([&] { return lab_->started() == 2; }));
    gate->open.store(true);
    ASSERT_TRUE(pump_until([&] { return session_done(0); }));
    // The first session's error arrived, but its final did not: the new dictation has a channel of
    // its own, and the old one no longer has a receiver.
    EXPECT_EQ(lab_->records()[0].send_results, (std::vector<bool>{true, false}));
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());
    EXPECT_TRUE(called("paste:新的|restore"));
    EXPECT_FALSE(called("paste:旧的|restore"));
}

TEST_F(DictationTest, AResultWhileTheChordIsStillHeldEndsTheRecordingToo) {
    write_config([](Config& c) { c.feedback.mute_system_audio = true; });
    chunks_to_emit_ = chunks(2);
    auto gate = std::make_shared<Gate>();
    // After its result the session reads on to the end of the audio. Since nobody releases the
    // chord, it can reach its finish just because the controller closes the audio on receiving the
    // result.
    lab_->add_script({read_chunks(1), hold(gate), final_text("提前"), read_to_end(), finished()});
    press();
    pass();
    now_ += 700ms;
    const auto at_result = mark();
    gate->open.store(true);
    ASSERT_TRUE(pump_until([&] { return !SESSION_ACTIVE.load(); }));
    // The tray goes from recording straight to idle and no stop sound is played, as the recording
    // ends with the result and not by a stop request. The output is restored and the microphone
    // released before the text is pasted.
    EXPECT_EQ(calls(at_result), (Calls{"overlay:hide", "mute:off", "capture:stop", "paste:提前|restore",
                                       "notify:Sotto 语音识别|提前", "tray:Idle"}));
    ASSERT_TRUE(pump_until([&] { return !controller_->has_event_receiver(); })) << "the session saw the audio end";
    const auto at_release = mark();
    release();
    pass();
    EXPECT_EQ(calls(at_release), Calls{});
    const auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].duration_ms, 700u);
}

TEST_F(DictationTest, AFinalAfterAnErrorWhileRecordingIsSavedWithThisRecordingsLength) {
    // A first dictation leaves its length behind.
    lab_->add_script({read_to_end(), final_text("第一"), finished()});
    press();
    pass();
    now_ += 1500ms;
    release();
    pass();
    ASSERT_TRUE(pump_until_idle());

    // The second ends on an error while the chord is held; its final text comes after.
    auto gate = std::make_shared<Gate>();
    lab_->add_script({hold(gate), error_event("连接中断"), final_text("迟到"), finished()});
    press();
    pass();
    now_ += 700ms;
    gate->open.store(true);
    // The receiver outlives the error, so a final that follows it is still delivered and saved.
    ASSERT_TRUE(pump_until_idle());
    EXPECT_TRUE(called("dialog:语音识别失败:\n\n连接中断"));
    const auto h = history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].text, "迟到");
    EXPECT_EQ(h[1].duration_ms, 700u);
}

TEST_F(DictationTest, ASessionThatFinishesWhileTheChordIsHeldEndsTheRecording) {
    write_config([](Config& c) { c.feedback.mute_system_audio = true; });
    auto gate = std::make_shared<Gate>();
    lab_->add_script({hold(gate), finished()});  // e.g. the server closed without a result
    press();
    pass();
    const auto at_end = mark();
    gate->open.store(true);
    ASSERT_TRUE(pump_until_idle());
    // With no final there is nothing to paste or to tell, but the recording still has to be taken
    // down: overlay, mute and microphone, then the idle tray.
    EXPECT_EQ(calls(at_end), (Calls{"overlay:hide", "mute:off", "capture:stop", "tray:Idle"}));
    EXPECT_FALSE(controller_->capturing()) << "the microphone does not outlive the dictation";
    release();
    pass();
    EXPECT_EQ(calls(at_end).size(), 4u);
    EXPECT_TRUE(history().empty());
}

TEST_F(DictationTest, ShutdownWhileRecordingRestoresOutputStopsCaptureAndCancelsTheSession) {
    write_config([](Config& c) { c.feedback.mute_system_audio = true; });
    // Nobody keeps a reference to this gate, so it is not opened and the session can end by
    // cancellation alone.
    lab_->add_script({hold(std::make_shared<Gate>()), final_text("不会到达"), finished()});
    press();
    pass();
    // Without this wait the shutdown could come before the session has started, and there would be
    // no record to check for the cancellation.
    ASSERT_TRUE(pump_until([&] { return lab_->started() == 1; }));
    const auto at_shutdown = mark();
    // The effects come from the call itself, without a pass: at shutdown the loop no longer runs.
    // Restoring the output matters most here, since a mute left on would outlast the program.
    controller_->release_slots();
    EXPECT_EQ(calls(at_shutdown), (Calls{"mute:off", "capture:stop"}));
    runtime_->shutdown();
    EXPECT_EQ(runtime_->active_tasks(), 0u);
    EXPECT_TRUE(lab_->records()[0].cancelled);
    EXPECT_FALSE(called("paste:不会到达|restore"));
}

// ---- the level bar -----------------------------------------------------------------------

TEST(VolumeBar, MapsEveryLevelToOneOfEightBars) {
    // Both ends of each band are listed, so a limit shifted by one is caught: 15 still gives two
    // bars and 16 gives three. 255 checks that a level above 100 keeps the full bar. The levels
    // are ints so that a failure prints a number and not a character.
    const std::vector<std::pair<int, std::string>> table = {
        {0, "▁░░░░░░░"},  {5, "▁░░░░░░░"},  {6, "▂█░░░░░░"},  {15, "▂█░░░░░░"},  {16, "▃██░░░░░"}, {25, "▃██░░░░░"},
        {26, "▄███░░░░"}, {40, "▄███░░░░"}, {41, "▅████░░░"}, {55, "▅████░░░"},  {56, "▆█████░░"}, {70, "▆█████░░"},
        {71, "▇██████░"}, {85, "▇██████░"}, {86, "████████"}, {100, "████████"}, {255, "████████"}};
    for (const auto& [level, bar] : table) {
        EXPECT_EQ(volume_bar(static_cast<std::uint8_t>(level)), bar) << level;
        // Eight characters of three UTF-8 bytes each make 24 bytes, so the bar keeps its width at
        // every level.
        EXPECT_EQ(volume_bar(static_cast<std::uint8_t>(level)).size(), 24u);
    }
}

TEST_F(DictationTest, TheLevelBarFollowsTheInputWhileCapturing) {
    press();
    pass();
    // The three levels fall in the lowest, a middle and the highest band, so the bar has to change
    // each time and an old one cannot pass for a new one.
    for (std::uint8_t l : {0, 45, 100}) {
        level_ = l;
        pass();
        EXPECT_EQ(calls_.back(), bar_text());
    }
    release();
    pass();
    const auto after_stop = calls_.size();
    pass();
    pass();
    // The result may arrive during these passes and add calls of its own, so a longer list is
    // allowed as long as it does not end in overlay text.
    EXPECT_TRUE(calls_.size() == after_stop || calls_.back().rfind("overlay:text:", 0) != 0);
    ASSERT_TRUE(pump_until_idle());
}

}  // namespace
}  // namespace sotto::test
