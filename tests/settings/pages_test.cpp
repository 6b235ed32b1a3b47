// The history, statistics and about tabs' texts and button actions, on real files.

#include "settings/pages.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "settings/build_id.hpp"  // generated
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace sotto::settings {
namespace {

using test::Calls;
using test::FakeDesktop;
using test::IsolatedConfigHome;
using test::LogCapture;
using test::read_text;
using test::ScopedEnv;
using test::write_text;

// Compares the strings and files that the tab functions produce with literal expectations, with no
// window open. Tests that use files create an IsolatedConfigHome before they save or load, so the
// history under it is their own. The export tests put a FakeDesktop in place of real dialogs: its
// save_path is the file dialog's answer, and its call list shows which dialogs came and in what
// order. The three entries here are shared by several tests and stand oldest first, the order in
// which they are stored.
const std::vector<HistoryEntry> kThree = {
    {"2026-12-14 09:00:01", "A first", 1500},
    {"2026-12-14 09:10:02", "B 第二\nsecond line", 61'000},
    {"2026-12-14 09:20:03", "C third", 3'661'999},
};

TEST(HistoryTab, NewestFirstOneLinePerEntryAsStored) {
    EXPECT_EQ(history_text(kThree),
              "[2026-12-14 09:20:03] C third\n"
              "[2026-12-14 09:10:02] B 第二\nsecond line\n"
              "[2026-12-14 09:00:01] A first\n");
    // An empty list gives a placeholder without a line feed, unlike the entry lines above.
    EXPECT_EQ(history_text({}), "（暂无历史记录）");

    IsolatedConfigHome home;
    // The round trip through the file must keep the line feed inside the second entry and the
    // order of the entries.
    ASSERT_TRUE(save_history(kThree));
    EXPECT_EQ(load_history_text(), history_text(kThree));
}

TEST(HistoryTab, EmptyMissingAndMalformedFilesShowNoHistoryAndZeroStatistics) {
    IsolatedConfigHome home;
    const auto path = home.sotto_dir() / "history.json";
    const std::string zero = "总录音次数：0\n总录音时长：0s";

    EXPECT_EQ(load_history_text(), "（暂无历史记录）");  // missing
    EXPECT_EQ(load_stats_text(), zero);
    // In turn: an empty file, a valid empty list, an object where a list belongs, JSON cut off in
    // the middle, and bytes that are not UTF-8. The tabs show the same for all five.
    for (const std::string_view text : {"", "[]", "{\"not\": \"a list\"}", "[{\"time\": 1", "\xff\xfe"}) {
        write_text(path, text);
        EXPECT_EQ(load_history_text(), "（暂无历史记录）") << text;
        EXPECT_EQ(load_stats_text(), zero) << text;
    }
}

TEST(StatisticsTab, CountAndTotalDuration) {
    // The milliseconds are added before they are cut to seconds: 1500 + 61000 + 3661999 = 3724499,
    // so 3724 s or 1h 2m 4s. Cutting each entry first would give 1 + 61 + 3661 = 3723 s and end in
    // 3s.
    EXPECT_EQ(stats_text(kThree), "总录音次数：3\n总录音时长：1h 2m 4s");
    // Cut, not rounded: 59999 ms stays below a minute.
    EXPECT_EQ(stats_text({{"2026-12-14 09:00:01", "x", 59'999}}), "总录音次数：1\n总录音时长：59s");
    IsolatedConfigHome home;
    ASSERT_TRUE(save_history(kThree));
    EXPECT_EQ(load_stats_text(), "总录音次数：3\n总录音时长：1h 2m 4s");
}

TEST(AboutTab, VersionAndBuildIdentifier) {
    EXPECT_EQ(about_text("v0.1.0-12-gabc1234-dirty"),
              "Sotto - Quietype\n"
              "\n"
              "版本: 0.1.0 (v0.1.0-12-gabc1234-dirty)\n"
              "作者: Sotto 开发者\n"
              "\n"
              "跨平台语音输入工具\n"
              "按住快捷键说话，松开即输入。");
    // The number 0.1.0 stays when the identifier is empty, so it is not taken from the identifier.
    const std::string without = about_text("");
    EXPECT_NE(without.find("\n版本: 0.1.0 (unknown)\n"), std::string::npos) << without;
    // This build's identifier is the one the build supplied.
    EXPECT_EQ(build_id(), SOTTO_BUILD_ID);
    // The comparison above would also hold for two empty strings.
    EXPECT_FALSE(build_id().empty());
}

TEST(HistoryExport, ProposedNameIsTheLocalTime) {
    ScopedEnv tz("TZ", "CST-8");  // POSIX form: UTC+8, no zone database needed
    // The C library takes over the changed TZ here, before the local time is worked out.
    tzset();
    // 2026-12-14 01:30:05 UTC is 09:30:05 in Shanghai.
    EXPECT_EQ(export_file_name(1797211805), "sotto_history_20261214_093005.txt");
}

TEST(HistoryExport, CancelledShowsNothing) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    ASSERT_TRUE(save_history(kThree));
    export_history(fakes.dialogs);
    ASSERT_EQ(fakes.state.calls.size(), 1u);
    EXPECT_TRUE(fakes.state.calls[0].starts_with("save_file:sotto_history_")) << fakes.state.calls[0];
    EXPECT_TRUE(fakes.state.calls[0].ends_with(".txt"));
    // The time in the name is the current one, so only the fixed parts and the length can be
    // compared.
    EXPECT_EQ(fakes.state.calls[0].size(), std::string("save_file:sotto_history_20261214_093005.txt").size());
}

TEST(HistoryExport, WritesTheFileOldestFirstAndSaysWhere) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    ASSERT_TRUE(save_history(kThree));
    // A space and non-ASCII characters in the folder's name must survive both the writing and the
    // message.
    const auto target = home.root() / "导出 folder" / "history.txt";
    std::filesystem::create_directories(target.parent_path());
    fakes.state.save_path = target;
    export_history(fakes.dialogs);
    EXPECT_EQ(read_text(target),
              "[2026-12-14 09:00:01] A first\n"
              "[2026-12-14 09:10:02] B 第二\nsecond line\n"
              "[2026-12-14 09:20:03] C third\n");
    ASSERT_EQ(fakes.state.calls.size(), 2u);
    EXPECT_EQ(fakes.state.calls[1], "info:导出成功|历史记录已导出到：\n" + target.string());
}

TEST(HistoryExport, FailureIsShownInAnErrorDialog) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    const auto target = home.root() / "no such folder" / "history.txt";
    fakes.state.save_path = target;
    // No history was saved, which is not an error in itself; the export fails only at writing, as
    // the target's folder does not exist and is not created.
    export_history(fakes.dialogs);
    ASSERT_EQ(fakes.state.calls.size(), 2u);
    EXPECT_EQ(fakes.state.calls[1], "dialog:导出历史记录失败：\nFailed to write history to: " + target.string());
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(HistoryExport, AnUnreadableHistoryIsAFailureAndTheChosenFileStaysAsItWas) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    std::filesystem::create_directories(home.sotto_dir());
    write_text(home.sotto_dir() / "history.json", "[{\"time\": ");
    const auto target = home.root() / "history.txt";
    write_text(target, "[2026-12-14 09:00:01] kept from last week\n");
    fakes.state.save_path = target;
    // The tab shows such a file as no history, but exporting it must fail before the target is
    // opened for writing, or last week's export would be lost.
    export_history(fakes.dialogs);
    ASSERT_EQ(fakes.state.calls.size(), 2u);
    EXPECT_EQ(fakes.state.calls[1],
              "dialog:导出历史记录失败：\nFailed to parse history file: " + (home.sotto_dir() / "history.json").string());
    EXPECT_EQ(read_text(target), "[2026-12-14 09:00:01] kept from last week\n");
}

TEST(HistoryClear, EmptiesWithoutAskingAndLogsAFailure) {
    IsolatedConfigHome home;
    LogCapture logs;
    ASSERT_TRUE(save_history(kThree));
    clear_history_logged();
    EXPECT_EQ(load_history_text(), "（暂无历史记录）");
    // Clearing leaves a file with an empty list; it does not delete the file.
    EXPECT_EQ(read_text(home.sotto_dir() / "history.json"), "[]");
    EXPECT_FALSE(logs.contains("ERROR"));

    // A folder where the file should be: the history cannot be replaced.
    std::filesystem::remove(home.sotto_dir() / "history.json");
    // The inner folder keeps history.json from being empty, so it cannot simply be removed as a
    // folder either.
    std::filesystem::create_directories(home.sotto_dir() / "history.json" / "keep");
    clear_history_logged();
    EXPECT_TRUE(logs.contains("ERROR sotto::settings::platform] Failed to clear history: "));
    EXPECT_TRUE(std::filesystem::is_directory(home.sotto_dir() / "history.json" / "keep"));
}

}  // namespace
}  // namespace sotto::settings
