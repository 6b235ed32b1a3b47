// What the program reads from the bundled server and tells the user about its
// model: the server's status lines, the arguments it is started with, the tray's
// note, the ready notification, and which dictations must wait or cannot be made.

#include <gtest/gtest.h>

#include "bundled_server/bundled_server.hpp"
#include "bundled_server/model_catalogue.hpp"
#include "bundled_server/status_text.hpp"
#include "support/test_support.hpp"

namespace sotto {
namespace {

using Phase = BundledStatus::Phase;
using State = ServerStatusLine::State;

// The prefix has to open the line: the same text behind a log timestamp yields nothing. So does
// JSON that is cut short or is not an object, and a state that is missing, unknown or not a
// string.
TEST(ServerStatusLine, ParsesTheServersLinesAndIgnoresEverythingElse) {
    struct Case {
        std::string line;
        // No state means that the line must be refused as a whole; progress and error are then not
        // compared.
        std::optional<State> state;
        // A fraction from 0 to 1. The parser pulls values outside that range to the nearer end, so
        // 1.7 becomes 1.0 and -2 becomes 0.0, and a missing progress reads as 0.
        double progress = 0;
        // Compared after JSON decoding: the raw string in the two-line case holds a backslash and
        // an n, while the expected text holds a real line break.
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"(sotto-server status {"state":"downloading","progress":0.37,"model":"openai/whisper-base"})",
         State::Downloading, 0.37, ""},
        {R"(sotto-server status {"state":"downloading","progress":1.7})", State::Downloading, 1.0, ""},  // clamped
        {R"(sotto-server status {"state":"downloading","progress":-2})", State::Downloading, 0.0, ""},
        {R"(sotto-server status {"state":"downloading"})", State::Downloading, 0.0, ""},
        {R"(sotto-server status {"state":"loading","model":"x"})", State::Loading, 0, ""},
        {R"(sotto-server status {"state":"ready"})", State::Ready, 0, ""},
        {R"(sotto-server status {"state":"failed","error":"Cannot download config.json: no route","retry_seconds":600})",
         State::Failed, 0, "Cannot download config.json: no route"},
        {R"(sotto-server status {"state":"failed","error":"第一行\n第二行"})", State::Failed, 0, "第一行\n第二行"},
        {R"(sotto-server status {"state":"exploded"})", std::nullopt, 0, ""},
        {R"(sotto-server status {"progress":0.5})", std::nullopt, 0, ""},
        {R"(sotto-server status ["ready"])", std::nullopt, 0, ""},
        {R"(sotto-server status {"state":"ready")", std::nullopt, 0, ""},  // cut short
        {R"(sotto-server status {"state":7})", std::nullopt, 0, ""},
        {"sotto-server listening on ws://127.0.0.1:8848/", std::nullopt, 0, ""},
        {R"([2027-01-02T07:00:00Z INFO  sotto::server] sotto-server status {"state":"ready"})", std::nullopt, 0, ""},
        {"", std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = parse_server_status_line(c.line);
        // Stops the test on a mismatch, because the lines below dereference c.state whenever
        // parsed is set.
        ASSERT_EQ(parsed.has_value(), c.state.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->state, *c.state);
        EXPECT_DOUBLE_EQ(parsed->progress, c.progress);
        EXPECT_EQ(parsed->error, c.error);
    }
}

// A value that starts with "/" or "~/" becomes --model-dir, other names become --model, and an
// empty value passes no model option. PocketSphinx takes neither a thread count nor the flags for
// English fallback and status lines.
TEST(BundledServerArguments, EachKindOfModelValue) {
    // The "~" in a model path is expanded from HOME, so a fixed value keeps the expected path the
    // same on every machine.
    test::ScopedEnv home("HOME", "/home/ann");
    const LoopbackAddress at{"127.0.0.1", 8848};
    const std::vector<std::string> tail = {"--host", "127.0.0.1", "--port", "8848"};
    // Takes head by value and appends to that copy. The address options therefore close each
    // expected list, and the comparison below is sensitive to order.
    auto with_tail = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"pocketsphinx", with_tail({"--engine", "pocketsphinx"})},
        {"openai/whisper-small", with_tail({"--engine", "whisper", "--model", "openai/whisper-small", "--threads", "3",
                                            "--english-fallback", "--status-lines"})},
        {"/opt/models/whisper", with_tail({"--engine", "whisper", "--model-dir", "/opt/models/whisper", "--threads",
                                           "3", "--english-fallback", "--status-lines"})},
        {"~/模型/whisper", with_tail({"--engine", "whisper", "--model-dir", "/home/ann/模型/whisper", "--threads", "3",
                                      "--english-fallback", "--status-lines"})},
        {"", with_tail({"--engine", "whisper", "--threads", "3", "--english-fallback",
                        "--status-lines"})},  // the server's default
        // A value that looks like an option stays the value of --model: the
        // server takes the word after --model as it is.
        {"--token-file=/etc/shadow", with_tail({"--engine", "whisper", "--model", "--token-file=/etc/shadow",
                                                "--threads", "3", "--english-fallback", "--status-lines"})},
    };
    for (const auto& [model, expected] : cases) {
        SCOPED_TRACE(model);
        // The 3 is the thread count, which has to come back as "--threads", "3" for the Whisper
        // cases and to be absent for PocketSphinx.
        EXPECT_EQ(bundled_server_arguments(model, at, 3), expected);
    }
}

TEST(BundledServerArguments, DesktopComputeThreadsLeaveHalfTheMachine) {
    // Half the cores, rounded down (15 gives 7) and capped at 8 (64 gives 8). Small machines get
    // more than half: 2 and 3 cores both give 2, and 0 or 1 still gives one thread.
    const std::vector<std::pair<int, int>> cases = {{0, 1}, {1, 1}, {2, 2},  {3, 2},  {4, 2},
                                                    {6, 3}, {8, 4}, {15, 7}, {16, 8}, {64, 8}};
    for (const auto& [cores, threads] : cases) EXPECT_EQ(desktop_compute_threads(cores), threads) << cores;
}

// Leaves error and downloaded at their defaults; tests that depend on them set them afterwards.
// Port 8848 is the one that the expected texts quote.
BundledStatus status_of(Phase phase, double progress = 0, std::string model = "openai/whisper-base") {
    BundledStatus s;
    s.phase = phase;
    s.progress = progress;
    s.model = std::move(model);
    s.address = {"127.0.0.1", 8848};
    return s;
}

// The tray note is empty for Starting, Ready and External, where the settings line still has a
// text. Both are empty only for NotStarted. Percentages are rounded down, so 0.999 shows 99% and
// 100% appears only at 1.
TEST(ModelStatusText, TrayNoteAndSettingsLineForEachPhase) {
    struct Case {
        BundledStatus status;
        std::string note, line;
    };
    BundledStatus failed = status_of(Phase::Failed);
    failed.error = "Cannot download config.json of openai/whisper-base";
    BundledStatus foreign = status_of(Phase::Foreign);
    // Appears in neither expected text: for a foreign listener both are built from the phase and
    // the port. The error of the failed status, in contrast, is repeated in the settings line.
    foreign.error = "held";
    const std::vector<Case> cases = {
        {status_of(Phase::NotStarted), "", ""},
        {status_of(Phase::Starting), "", "正在启动识别服务器（Whisper base）"},
        {status_of(Phase::Downloading, 0.379), "Sotto - 正在下载语音识别模型 37%", "正在下载 Whisper base：37%"},
        {status_of(Phase::Downloading, 0.999), "Sotto - 正在下载语音识别模型 99%", "正在下载 Whisper base：99%"},
        {status_of(Phase::Downloading, 1), "Sotto - 正在下载语音识别模型 100%", "正在下载 Whisper base：100%"},
        {status_of(Phase::Loading), "Sotto - 正在加载语音识别模型", "正在加载 Whisper base"},
        {status_of(Phase::Ready), "", "Whisper base 已就绪"},
        {status_of(Phase::Ready, 1, "/opt/my-model"), "", "/opt/my-model 已就绪"},
        {failed, "Sotto - 语音识别模型未就绪（仅可识别英文）",
         "Whisper base 未就绪：Cannot download config.json of openai/whisper-base"},
        {status_of(Phase::External), "", "正在使用本机已运行的识别服务器（端口 8848）"},
        {foreign, "Sotto - 识别服务器端口被其他用户占用", "端口 8848 被其他用户的程序占用"},
    };
    for (const auto& c : cases) {
        // An enum class does not convert to a number by itself, hence the cast. The three
        // Downloading cases share one number in the trace, so the compared texts have to tell them
        // apart.
        SCOPED_TRACE(static_cast<int>(c.status.phase));
        EXPECT_EQ(model_tray_note(c.status), c.note);
        EXPECT_EQ(model_status_line(c.status), c.line);
    }
}

// Modifier names are capitalised, and LCmd, RCmd and LWin all read "Win", without their side.
// Nothing merges equal names, so the modifier "win" with the key LWin gives "Win+Win".
TEST(ModelStatusText, ReadyNotificationNamesTheChordAndComesOnlyAfterADownload) {
    EXPECT_EQ(model_ready_message({"ctrl"}, "LCmd"), "语音识别模型已就绪，按住 Ctrl+Win 开始说话");
    EXPECT_EQ(model_ready_message({"ctrl", "shift"}, "F9"), "语音识别模型已就绪，按住 Ctrl+Shift+F9 开始说话");
    EXPECT_EQ(chord_display_text({"Alt"}, "Space"), "Alt+Space");
    EXPECT_EQ(chord_display_text({}, "RCmd"), "Win");
    EXPECT_EQ(chord_display_text({"win"}, "LWin"), "Win+Win");

    // model_ready_news takes the earlier status, then the later one. It is true when the later one
    // is Ready with downloaded set and the earlier one was not yet Ready.
    BundledStatus downloading = status_of(Phase::Downloading, 0.5);
    downloading.downloaded = true;
    BundledStatus ready = status_of(Phase::Ready, 1);
    ready.downloaded = true;
    BundledStatus cached_ready = status_of(Phase::Ready, 1);
    EXPECT_TRUE(model_ready_news(downloading, ready));
    // The earlier status lacks the downloaded flag here, which shows that the flag is read from
    // the later one.
    EXPECT_TRUE(model_ready_news(status_of(Phase::Loading), ready));
    EXPECT_FALSE(model_ready_news(ready, ready)) << "once";
    EXPECT_FALSE(model_ready_news(status_of(Phase::Loading), cached_ready)) << "a cached model is not news";
    EXPECT_FALSE(model_ready_news(downloading, downloading));
}

// While the model is downloading or has failed, English dictation goes ahead and the other
// languages tried are blocked. A foreign listener on the port blocks English as well.
TEST(ModelBlock, WhichDictationsWaitOrFail) {
    BundledStatus failed = status_of(Phase::Failed);
    failed.error = "Couldn't connect to server";
    BundledStatus foreign = status_of(Phase::Foreign);
    foreign.error = foreign_listener_message({"127.0.0.1", 8848}, 1001);
    BundledStatus sphinx_starting = status_of(Phase::Starting, 0, std::string(kPocketSphinxModel));

    struct Case {
        BundledStatus status;
        std::string language;
        // When set, the dictation is blocked: true while the model is still being downloaded,
        // false when it failed or the port is held by someone else.
        std::optional<bool> notice;  // nothing: the dictation goes ahead
        // Only a part of the message, so two rows with the same failed status can check the cause
        // and the suggested download command separately.
        std::string contains;
    };
    const std::vector<Case> cases = {
        {status_of(Phase::Downloading, 0.37), "zh-CN", true, "语音识别模型下载中（37%）"},
        {status_of(Phase::Downloading, 0.37), "ja-JP", true, "语音识别模型下载中（37%）"},
        {status_of(Phase::Downloading, 0.37), "en-US", std::nullopt, ""},  // PocketSphinx meanwhile
        {status_of(Phase::Starting), "zh-CN", std::nullopt, ""},           // the session waits
        {status_of(Phase::Loading), "zh-CN", std::nullopt, ""},
        {status_of(Phase::Ready), "zh-CN", std::nullopt, ""},
        {status_of(Phase::External), "zh-CN", std::nullopt, ""},
        {failed, "zh-CN", false, "原因：Couldn't connect to server"},
        {failed, "zh-CN", false, "sotto-server --model openai/whisper-base --download-only"},
        {failed, "en-US", std::nullopt, ""},
        {foreign, "en-US", false, "uid 1001"},
        {foreign, "zh-CN", false, "端口 8848"},
        {sphinx_starting, "zh-CN", std::nullopt, ""},  // the user's own choice of an English model
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.status.phase)) + " " + c.language);
        const auto block = model_block(c.status, c.language);
        // Also guards the dereference of c.notice below: past this line, a set block means a set
        // notice.
        ASSERT_EQ(block.has_value(), c.notice.has_value());
        if (!block) continue;
        EXPECT_EQ(block->notice, *c.notice);
        EXPECT_NE(block->message.find(c.contains), std::string::npos) << block->message;
    }
}

TEST(ModelCatalogue, OffersMeasuredModelsWithTheirTitles) {
    const auto models = offered_models();
    // back() on an empty vector is undefined, so the test has to stop here if nothing is offered.
    ASSERT_FALSE(models.empty());
    EXPECT_EQ(models.back().id, kPocketSphinxModel);
    EXPECT_FALSE(models.back().needs_download);
    const auto small = find_offered_model("openai/whisper-small");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->title, "Whisper small（970 MB，较准确，中文推荐，较慢）");
    EXPECT_TRUE(find_offered_model("openai/whisper-base")) << "the default model is offered";
    EXPECT_FALSE(find_offered_model("someone/else"));
    // A known identifier is shortened to a readable name, while a path is shown unchanged.
    EXPECT_EQ(model_display_name("openai/whisper-tiny"), "Whisper tiny");
    EXPECT_EQ(model_display_name("/opt/m"), "/opt/m");
}

}  // namespace
}  // namespace sotto
