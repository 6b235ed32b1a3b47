// The first start of a new user, whose speech model is not on the machine yet: the
// app starts its own server, which downloads the model from a hub (a local stand-in
// serving the real whisper-tiny, slowly, and holding the download half-way until
// the test lets it go). While it downloads the tray shows the progress, a Mandarin
// dictation pastes nothing and says why, an English one is answered by
// PocketSphinx; a quit cuts the download off and the next start resumes it; once
// the model is there a notification says so and dictations use it. Offline, the
// app runs, English works and a Mandarin dictation gets one dialog saying why not.

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "whisper/model_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace sotto::test {
namespace {

const fs::path kSourceDir = SOTTO_SOURCE_DIR;
constexpr char kModel[] = "openai/whisper-tiny";
constexpr int kHubPort = 18080;  // inside the program's own network namespace

// The tray notes logged ("Sotto - 正在下载语音识别模型 37%", "(none)"), in order.
std::vector<std::string> tray_notes(const fs::path& log) {
    std::vector<std::string> out;
    const std::string prefix = "DEBUG sotto::tray::platform] Tray note: ";
    for (const std::string& r : records(log))
        if (r.rfind(prefix, 0) == 0) out.push_back(r.substr(prefix.size()));
    return out;
}

// Whether `text` holds at least `n` Han characters (U+4E00..U+9FFF, three UTF-8 bytes
// beginning 0xE4..0xE9).
bool has_han(const std::string& text, int n) {
    int count = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xE4 && b <= 0xE9) {
            ++count;
            i += 2;
        }
    }
    return count >= n;
}

std::vector<nlohmann::json> json_lines(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
}

// A private session bus with a stand-in notification service that records every
// notification.
class NotificationBus {
public:
    explicit NotificationBus(const fs::path& dir)
        : record_(dir / "notify.jsonl"),
          bus_({.dir = dir,
                .services = {{.argv = {"/usr/bin/python3",
                                       (kSourceDir / "tests/notification/notification_service.py").string(), "--record",
                                       record_.string()}}},
                .export_address = true}) {}
    bool ok() const { return bus_.ok(); }
    std::string failure() const { return bus_.failure() + "\n" + bus_.logs(); }
    // The bodies of the notifications shown so far.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& j : json_lines(record_))
            if (j.is_object() && j.contains("body")) out.push_back(j["body"].get<std::string>());
        return out;
    }

private:
    fs::path record_;
    PrivateBus bus_;
};

class FirstStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(notifications.ok()) << notifications.failure();
        // The model the stand-in hub serves: the real one, from the shared cache.
        const auto snapshot = whisper_model_dir(kModel);
        if (!snapshot) GTEST_SKIP() << kModel << " cannot be had";
        model_snapshot = *snapshot;
        // The user's own, empty model cache.
        cache = d.dir.path() / "hf-cache";
        fs::create_directories(cache);
        write_config("zh-CN");
    }

    // A configuration that only picks the language and the small model of these tests.
    void write_config(const std::string& language) {
        d.write_config("[api]\nlanguage = \"" + language + "\"\nlocal_model = \"" + kModel + "\"\n");
    }

    std::vector<std::string> hub_env(const std::string& endpoint) const {
        return {kLogTrayStates,
                "HF_ENDPOINT=" + endpoint,
                "HF_HUB_CACHE=" + cache.string(),
                "HF_HUB_DOWNLOAD_TIMEOUT=300",
                "HF_HUB_ETAG_TIMEOUT=30",
                "HF_HUB_OFFLINE=0",
                "HF_TOKEN="};
    }

    // sotto with the stand-in hub beside it, holding the download until `gate` exists.
    BackgroundProcess start_with_hub() {
        const std::string hub = "exec python3 " + (kSourceDir / "tests/support/model_hub.py").string() + " --port " +
                                std::to_string(kHubPort) + " --repo " + kModel + "=" + model_snapshot.string() +
                                " --rate 20000000 --gate " + gate().string() + " --log " +
                                (d.dir.path() / "hub.jsonl").string() + " >>" + (d.dir.path() / "hub.out").string() +
                                " 2>&1";
        return d.start_sotto_with(hub_env("http://127.0.0.1:" + std::to_string(kHubPort)), {{"sh", "-c", hub}});
    }

    fs::path gate() const { return d.dir.path() / "let-the-download-finish"; }

    // A dictation: the chord held while `speech` plays (or only pressed and released).
    void dictate(const std::optional<fs::path>& speech) {
        const std::size_t started = count_records(d.log, "INFO  sotto] Recording started");
        ASSERT_TRUE(d.hold_chord());
        if (speech) {
            ASSERT_TRUE(
                wait_until([&] { return count_records(d.log, "INFO  sotto] Recording started") > started; }, 30s))
                << d.diagnostics();
            ASSERT_TRUE(d.speak(*speech));
        }
        ASSERT_TRUE(d.release_chord());
    }

    std::string partial_download() const {
        for (const auto& e : fs::recursive_directory_iterator(cache))
            if (e.path().extension() == ".incomplete") return e.path().string();
        return {};
    }

    E2eDesktop d;
    NotificationBus notifications{d.dir.path()};
    fs::path model_snapshot, cache;
};

TEST_F(FirstStart, TheModelDownloadsVisiblyEnglishWorksMeanwhileAndThenTheModelAnswers) {
    const fs::path zh_speech = kSourceDir / "tests/fixtures/speech/zh_airport.wav";
    std::optional<BackgroundProcess> sotto(start_with_hub());
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Keyboard hook installed.", 60s)) << d.diagnostics();

    // The download starts with the program and its progress shows in the tray.
    const auto downloading = [&] {
        for (const std::string& n : tray_notes(d.log))
            if (n.rfind("Sotto - 正在下载语音识别模型 ", 0) == 0 && n != "Sotto - 正在下载语音识别模型 0%") return true;
        return false;
    };
    ASSERT_TRUE(wait_until(downloading, 120s)) << d.diagnostics() << read_text(d.dir.path() / "hub.out");
    ASSERT_TRUE(wait_until([&] { return !partial_download().empty(); }, 30s));

    // Quitting cuts the download off; the next start goes on from where it stopped.
    sotto->stop(15s);
    sotto.reset();
    EXPECT_FALSE(partial_download().empty()) << "the part downloaded is kept";
    sotto.emplace(start_with_hub());
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : json_lines(d.dir.path() / "hub.jsonl"))
                if (r.is_object() && r.value("method", "") == "GET" &&
                    r.value("path", "").find("model.safetensors") != std::string::npos &&
                    r.value("range", "").rfind("bytes=", 0) == 0 && r.value("range", "") != "bytes=0-")
                    return true;
            return false;
        },
        120s))
        << "no resumed request: " << read_text(d.dir.path() / "hub.jsonl") << d.diagnostics();
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Keyboard hook installed.", 60s)) << d.diagnostics();
    std::set<std::string> percents;
    for (const std::string& n : tray_notes(d.log))
        if (n.rfind("Sotto - 正在下载语音识别模型 ", 0) == 0) percents.insert(n);
    EXPECT_GE(percents.size(), 2u) << "the progress moves";

    // Mandarin while it downloads: nothing is recorded or pasted; the overlay says why.
    ASSERT_TRUE(wait_until(
        [&] { return d.logged("INFO  sotto::bundled_server] Downloading the speech model openai/whisper-tiny"); },
        60s));
    const std::size_t notices = count_records(d.log, "INFO  sotto] Dictation not started: 语音识别模型下载中（");
    ASSERT_TRUE(d.hold_chord());
    ASSERT_TRUE(wait_until(
        [&] { return count_records(d.log, "INFO  sotto] Dictation not started: 语音识别模型下载中（") > notices; },
        30s))
        << d.diagnostics();
    EXPECT_TRUE(wait_until([&] { return d.overlay_visible(); }, 15s)) << "the notice is on screen";
    ASSERT_TRUE(d.release_chord());
    EXPECT_TRUE(wait_until([&] { return !d.overlay_visible(); }, 15s));
    EXPECT_FALSE(d.logged("INFO  sotto] Recording started"));
    EXPECT_EQ(d.typed(), "");
    EXPECT_FALSE(fs::exists(d.history));

    // English meanwhile: PocketSphinx answers.
    write_config("en-US");
    dictate(d.speech);
    ASSERT_TRUE(wait_until([&] { return lower(d.typed()).find("forward") != std::string::npos; }, 60s))
        << "typed: " << d.typed() << "\n"
        << d.diagnostics();
    EXPECT_NE(d.typed().find("go forward"), std::string::npos) << "PocketSphinx's lower-case words: " << d.typed();
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& b : notifications.bodies())
                if (b.find("go forward") != std::string::npos) return true;
            return false;
        },
        30s))
        << "the delivered text's notification";

    // The download is let go: ready, with a notification naming the chord.
    { std::ofstream(gate()) << "go\n"; }
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Speech model openai/whisper-tiny is ready", 180s)) << d.diagnostics();
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& b : notifications.bodies())
                if (b == "语音识别模型已就绪，按住 Ctrl+Win 开始说话") return true;
            return false;
        },
        30s));
    EXPECT_TRUE(wait_until([&] { return !tray_notes(d.log).empty() && tray_notes(d.log).back() == "(none)"; }, 30s));
    EXPECT_TRUE(partial_download().empty());

    // English and Mandarin now come from the neural model.
    const std::string before = d.typed();
    dictate(d.speech);
    ASSERT_TRUE(wait_until([&] { return d.typed().size() > before.size(); }, 60s)) << d.diagnostics();
    ASSERT_TRUE(wait_until([&] { return d.typed().find("Go forward") != std::string::npos; }, 30s))
        << "the model's own capitals: " << d.typed();

    write_config("zh-CN");
    const std::string before_zh = d.typed();
    dictate(zh_speech);
    ASSERT_TRUE(wait_until([&] { return has_han(d.typed().substr(before_zh.size()), 4); }, 60s))
        << "typed: " << d.typed() << "\n"
        << d.diagnostics();
    // Three dictations delivered, the refused one not among them.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto entries = nlohmann::json::parse(read_text(d.history), nullptr, false);
            return entries.is_array() && entries.size() == 3u;
        },
        30s))
        << read_text(d.history);

    sotto->stop(15s);
}

TEST_F(FirstStart, OfflineEnglishWorksAndMandarinGetsOneDialogSayingWhy) {
    // Nothing listens at the hub's address inside the program's namespace.
    BackgroundProcess sotto = d.start_sotto_with(hub_env("http://127.0.0.1:" + std::to_string(kHubPort)), {});
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Keyboard hook installed.", 60s)) << d.diagnostics();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto notes = tray_notes(d.log);
            return !notes.empty() && notes.back() == "Sotto - 语音识别模型未就绪（仅可识别英文）";
        },
        120s))
        << d.diagnostics();

    // Mandarin: one dialog with the reason and what to do; nothing recorded.
    ASSERT_TRUE(d.hold_chord());
    std::optional<std::string> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = d.error_dialog()).has_value(); }, 60s)) << d.diagnostics();
    ASSERT_TRUE(d.release_chord());
    EXPECT_EQ(count_records(d.log, "WARN  sotto] Dictation not started: "), 1u);
    const std::string warning = records(d.log)[*find_record(records(d.log), "WARN  sotto] Dictation not started: ")];
    EXPECT_NE(warning.find("Whisper tiny"), std::string::npos) << warning;
    ASSERT_TRUE(d.x.run({"xdotool", "windowactivate", "--sync", dialog->substr(0, dialog->find('\n'))}));
    ASSERT_TRUE(d.x.run({"xdotool", "key", "Return"}));
    ASSERT_TRUE(wait_until([&] { return !d.error_dialog().has_value(); }, 30s));
    EXPECT_FALSE(d.logged("INFO  sotto] Recording started"));
    EXPECT_EQ(d.typed(), "");

    // English works through PocketSphinx, with no dialog.
    write_config("en-US");
    dictate(d.speech);
    ASSERT_TRUE(wait_until([&] { return lower(d.typed()).find("forward") != std::string::npos; }, 60s))
        << "typed: " << d.typed() << "\n"
        << d.diagnostics();
    EXPECT_EQ(count_records(d.log, "WARN  sotto] Dictation not started: "), 1u);
    EXPECT_FALSE(d.error_dialog().has_value());
    sotto.stop(15s);
}

// The bar of a new user's first start against the real hub, with the default model
// and no configuration at all: run by hand (bench/first_start_bar.sh), since it
// downloads the full default model and uses the machine's own port.
TEST(FirstStartRealHub, AFreshUserDictatesInMandarinAndEnglishWithTheDefaultModel) {
    if (std::getenv("SOTTO_FIRST_START_REAL_HUB") == nullptr) GTEST_SKIP() << "run by bench/first_start_bar.sh";
    E2eDesktop d;
    ASSERT_TRUE(d.start());
    NotificationBus notifications(d.dir.path());
    ASSERT_TRUE(notifications.ok());
    const fs::path cache = d.dir.path() / "hf-cache";
    const auto began = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    BackgroundProcess sotto =
        d.start_sotto(false, {kLogTrayStates, "HF_HUB_CACHE=" + cache.string(), "HF_HUB_OFFLINE=0"});
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Keyboard hook installed.", 60s)) << d.diagnostics();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string& n : tray_notes(d.log))
                if (n.rfind("Sotto - 正在下载语音识别模型 ", 0) == 0 && n != "Sotto - 正在下载语音识别模型 0%")
                    return true;
            return false;
        },
        300s))
        << d.diagnostics();
    std::printf("download visible after %.1f s: %s\n", seconds(), tray_notes(d.log).back().c_str());
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Speech model openai/whisper-base is ready", 900s)) << d.diagnostics();
    std::printf("ready after %.1f s; notifications:", seconds());
    for (const auto& b : notifications.bodies()) std::printf(" [%s]", b.c_str());
    std::printf("\n");

    auto dictate = [&](const fs::path& speech) {
        const std::size_t started = count_records(d.log, "INFO  sotto] Recording started");
        const std::string before = d.typed();
        ASSERT_TRUE(d.hold_chord());
        ASSERT_TRUE(wait_until([&] { return count_records(d.log, "INFO  sotto] Recording started") > started; }, 30s));
        ASSERT_TRUE(d.speak(speech));
        ASSERT_TRUE(d.release_chord());
        ASSERT_TRUE(wait_until([&] { return d.typed().size() > before.size(); }, 60s)) << d.diagnostics();
        std::printf("pasted: %s\n", d.typed().substr(before.size()).c_str());
    };
    for (const char* zh : {"zh_airport.wav", "zh_document.wav", "zh_weather.wav"}) {
        dictate(kSourceDir / "tests/fixtures/speech" / zh);
    }
    d.write_config("[api]\nlanguage = \"en-US\"\n");
    dictate(d.speech);
    dictate(kSourceDir / "tests/fixtures/speech/en_report.wav");
    sotto.stop(15s);
}

}  // namespace
}  // namespace sotto::test
