/*
 * Exercises the history store through its public functions: append, load, save, clear, export,
 * statistics and duration formatting. Each test that touches files builds its own
 * IsolatedConfigHome first, and the store then works on history.json under that home's
 * sotto_dir(). Some tests write through the store and read the raw bytes back. Others plant raw
 * bytes and check what the store makes of them. The rules held throughout are that a file which
 * cannot be read or parsed is never overwritten, and that the history file keeps mode 0600.
 */
#include "history/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using sotto::HistoryEntry;
using sotto::test::IsolatedConfigHome;
using sotto::test::read_text;
using sotto::test::write_text;

// Writes the bytes directly, without going through save_history, so a test can plant content the
// store itself would refuse. The folder is created first because a fresh home may not have it yet.
// The returned path goes into expected error messages.
std::filesystem::path put_history(const IsolatedConfigHome& home, std::string_view text) {
    std::filesystem::create_directories(home.sotto_dir());
    const auto path = home.sotto_dir() / "history.json";
    write_text(path, text);
    return path;
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
// load is reported and yields an empty vector, so callers must check the size before they index.
std::vector<HistoryEntry> load_ok() {
    auto loaded = sotto::load_history();
    EXPECT_TRUE(loaded) << loaded.error().full();
    return loaded ? *loaded : std::vector<HistoryEntry>{};
}

}  // namespace

TEST(History, FirstAppendCreatesPrivateFileInExactLayout) {
    IsolatedConfigHome home;
    ASSERT_TRUE(sotto::append_history("你好，世界 \"quoted\"", 1500));

    const auto entries = load_ok();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "你好，世界 \"quoted\"");
    EXPECT_EQ(entries[0].duration_ms, 1500u);
    // The time comes from the clock at the append, so only its shape can be checked.
    EXPECT_TRUE(std::regex_match(entries[0].time, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << entries[0].time;

    const auto path = home.sotto_dir() / "history.json";
    // Pins the exact bytes: two-space indents, this key order, non-ASCII text unescaped, quotes
    // escaped and no newline after the closing bracket. The time is taken from the loaded entry,
    // the one part not known beforehand.
    EXPECT_EQ(read_text(path),
              "[\n"
              "  {\n"
              "    \"time\": \"" +
                  entries[0].time +
                  "\",\n"
                  "    \"text\": \"你好，世界 \\\"quoted\\\"\",\n"
                  "    \"duration_ms\": 1500\n"
                  "  }\n"
                  "]");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(History, CapKeepsTheNewest500) {
    IsolatedConfigHome home;
    std::vector<HistoryEntry> start;
    // Entries 0 to 498 are saved in one write, which puts the list one short of the cap.
    for (int i = 0; i < 499; ++i) start.push_back({"2025-03-07 09:05:31", "entry " + std::to_string(i), 10});
    ASSERT_TRUE(sotto::save_history(start));

    ASSERT_TRUE(sotto::append_history("entry 499", 10));  // the 500th: nothing dropped
    auto entries = load_ok();
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front().text, "entry 0");

    ASSERT_TRUE(sotto::append_history("entry 500", 20));  // the 501st: the oldest goes
    entries = load_ok();
    ASSERT_EQ(entries.size(), 500u);
    // With entry 0 gone, entry n sits at index n - 1: index 498 holds entry 499 and index 499
    // holds entry 500.
    EXPECT_EQ(entries.front().text, "entry 1");
    EXPECT_EQ(entries[498].text, "entry 499");
    EXPECT_EQ(entries.back().text, "entry 500");
    EXPECT_EQ(entries.back().duration_ms, 20u);
}

TEST(History, OlderFilesWithoutDurationsAndUnknownKeys) {
    IsolatedConfigHome home;
    // The second object has its keys in another order and carries an unknown one; both must be
    // accepted. The first has no duration, which loads as 0.
    put_history(home, R"([
  {"time": "2024-01-02 03:04:05", "text": "old one"},
  {"text": "newer", "time": "2025-03-07 09:05:31", "duration_ms": 2500, "source": "v2"}
])");
    const auto entries = load_ok();
    const std::vector<HistoryEntry> expected{{"2024-01-02 03:04:05", "old one", 0},
                                             {"2025-03-07 09:05:31", "newer", 2500}};
    EXPECT_EQ(entries, expected);
    // Two entries, with 0 + 2500 ms in total.
    EXPECT_EQ(sotto::compute_stats(entries), (sotto::HistoryStats{2, 2500}));
    EXPECT_EQ(sotto::compute_stats({}), (sotto::HistoryStats{0, 0}));
}

TEST(History, MissingEmptyOrBlankFileIsEmptyAndClearWritesBrackets) {
    IsolatedConfigHome home;
    EXPECT_TRUE(load_ok().empty());  // no file at all
    // Unicode white space counts too: no-break spaces, NEL, the ideographic space, separators.
    for (const char* text : {"", "\n", "  \r\n\t ", "\v\f", "\u00A0", "\u3000\n", "\xC2\x85", "\u2028 \u205F\u202F",
                             "\u2000\u200A\u1680"}) {
        put_history(home, text);
        EXPECT_TRUE(load_ok().empty()) << '"' << text << '"';
    }
    // The file still holds the last blank text from the loop, so this append starts from a blank
    // file, not a missing one.
    ASSERT_TRUE(sotto::append_history("x", 1));
    ASSERT_TRUE(sotto::clear_history());
    EXPECT_EQ(read_text(home.sotto_dir() / "history.json"), "[]");
    EXPECT_TRUE(load_ok().empty());
}

TEST(History, UnreadableOrCorruptFileIsRefusedAndKeptUnchanged) {
    IsolatedConfigHome home;
    // Invalid UTF-8 counts as a read failure, while every other text here is a parse failure. A
    // missing time or text, a duration that is not a non-negative integer, and a repeated key each
    // reject the whole file, not just the entry.
    const struct {
        const char* text;
        const char* message;  // "read" or "parse"
    } cases[] = {
        {"not json", "parse"},
        {"\u200B", "parse"},  // a zero-width space is not white space
        {"[{\"time\": \"2025-03-07 09:05:31\", \"text\": \"a\"},", "parse"},
        {"{\"time\": \"2025-03-07 09:05:31\", \"text\": \"a\"}", "parse"},
        {"[{\"time\": \"2025-03-07 09:05:31\"}]", "parse"},
        {"[{\"text\": \"a\"}]", "parse"},
        {"[{\"time\": 5, \"text\": \"a\"}]", "parse"},
        {"[{\"time\": \"t\", \"text\": \"a\", \"duration_ms\": -5}]", "parse"},
        {"[{\"time\": \"t\", \"text\": \"a\", \"duration_ms\": 1.5}]", "parse"},
        {"[{\"time\": \"t\", \"text\": \"a\", \"duration_ms\": \"10\"}]", "parse"},
        {"[{\"time\": \"t\", \"text\": \"a\", \"text\": \"b\"}]", "parse"},
        {"[\"just text\"]", "parse"},
        {"[{\"time\": \"t\", \"text\": \"bad \xff byte\"}]", "read"},
    };
    for (const auto& tc : cases) {
        const auto path = put_history(home, tc.text);
        auto loaded = sotto::load_history();
        ASSERT_FALSE(loaded) << tc.text;
        const std::string expected_message = std::string("Failed to ") + tc.message + " history file: " + path.string();
        EXPECT_EQ(loaded.error().message(), expected_message) << tc.text;
        // Two links: the message checked above and the underlying cause.
        EXPECT_EQ(loaded.error().chain().size(), 2u) << loaded.error().full();

        auto st = sotto::append_history("new entry", 100);
        ASSERT_FALSE(st) << tc.text;
        // An append loads the existing history first and passes on that same error, so nothing is
        // written over a file the user might still repair.
        EXPECT_EQ(st.error(), loaded.error());
        EXPECT_EQ(read_text(path), tc.text);
    }
    // A folder in the file's place cannot be read either.
    const auto path = home.sotto_dir() / "history.json";
    // A directory cannot be created where a regular file stands, so the last case's file goes
    // first. The child "x" shows afterwards that the folder was left alone.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "x");
    auto st = sotto::append_history("new entry", 100);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full(), "Failed to read history file: " + path.string() + ": Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(path / "x"));
}

TEST(History, InvalidUtf8TextIsStoredWithReplacementCharacters) {
    IsolatedConfigHome home;
    // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would
    // be read as one escape. Unlike a bad byte in the file, a bad byte in new text is replaced,
    // not refused.
    ASSERT_TRUE(
        sotto::append_history("a\xff"
                              "b",
                              1));
    const auto entries = load_ok();
    ASSERT_EQ(entries.size(), 1u);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
    EXPECT_EQ(entries[0].text,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(History, FailedWriteKeepsTheOldFile) {
    IsolatedConfigHome home;
    ASSERT_TRUE(sotto::append_history("keep me", 5));
    const auto path = home.sotto_dir() / "history.json";
    const std::string before = read_text(path);

    // EXPECT_EXIT runs the statement in a child process, so the write limit does not reach the
    // later checks. The 4096-character entry cannot fit within the cap of 100.
    EXPECT_EXIT(
        sotto::test::exit_after_capped_write(100, [] { return sotto::append_history(std::string(4096, 'x'), 1); }),
        ::testing::ExitedWithCode(3), "Failed to write history file: .*File too large");

    // The child shares this config home, so its failed write would show here.
    EXPECT_EQ(read_text(path), before);
    ASSERT_EQ(load_ok().size(), 1u);
}

TEST(History, ExportWritesOneLinePerEntryOldestFirst) {
    IsolatedConfigHome home;
    const std::vector<HistoryEntry> entries{{"2025-03-07 09:05:31", "第一条", 1000},
                                            {"2025-03-07 09:06:00", "two\nlines", 2000}};
    ASSERT_TRUE(sotto::save_history(entries));
    const auto dest = home.root() / "export.txt";
    ASSERT_TRUE(sotto::export_history_to_txt(dest));
    // A line break inside a text is exported as it is, so such an entry spans several lines.
    EXPECT_EQ(read_text(dest), "[2025-03-07 09:05:31] 第一条\n[2025-03-07 09:06:00] two\nlines\n");

    // An empty or missing history exports an empty file.
    ASSERT_TRUE(sotto::clear_history());
    ASSERT_TRUE(sotto::export_history_to_txt(dest));
    EXPECT_EQ(read_text(dest), "");
    // Old content is put back so that an empty result proves the export replaced the file.
    write_text(dest, "old export");
    std::filesystem::remove(home.sotto_dir() / "history.json");
    ASSERT_TRUE(sotto::export_history_to_txt(dest));
    EXPECT_EQ(read_text(dest), "");

    // The export does not create missing parent folders.
    const auto unwritable = home.root() / "missing-folder" / "export.txt";
    auto st = sotto::export_history_to_txt(unwritable);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full(), "Failed to write history to: " + unwritable.string() + ": No such file or directory");
}

TEST(History, AnUnreadableHistoryFailsTheExportAndLeavesAnEarlierExportAlone) {
    IsolatedConfigHome home;
    const auto history = home.sotto_dir() / "history.json";
    const struct {
        const char* name;
        // Run inside the loop, after the cleanup, so each case starts from a home without a
        // history.
        std::function<void()> damage;
        std::string message;
    } cases[] = {
        {"not JSON", [&] { put_history(home, "corrupt"); }, "Failed to parse history file: " + history.string()},
        {"an entry without text", [&] { put_history(home, R"([{"time": "2025-03-07 09:05:31"}])"); },
         "Failed to parse history file: " + history.string()},
        {"not UTF-8", [&] { put_history(home, "[{\"time\": \"x\", \"text\": \"\xff\"}]"); },
         "Failed to read history file: " + history.string()},
        {"a folder", [&] { std::filesystem::create_directories(history / "x"); },
         "Failed to read history file: " + history.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed between cases: the folder case could not create history.json/x while a file from
        // an earlier case stood there.
        std::filesystem::remove_all(home.sotto_dir());
        c.damage();
        const auto dest = home.root() / "export.txt";
        write_text(dest, "[2025-03-07 09:05:31] an earlier export\n");
        const auto exported = sotto::export_history_to_txt(dest);
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error().message(), c.message);
        EXPECT_EQ(read_text(dest), "[2025-03-07 09:05:31] an earlier export\n");
        std::vector<std::string> beside;
        for (const auto& e : std::filesystem::directory_iterator(home.root())) beside.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted before comparing.
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"export.txt", "sotto"})) << "no temporary file is left";
    }
}

TEST(History, ExportsGetTheUsersUmaskAndTheHistoryStaysPrivate) {
    IsolatedConfigHome home;
    ASSERT_TRUE(sotto::append_history("x", 1));
    const auto dest = home.root() / "export.txt";
    // The umask belongs to the whole process. The results are kept in variables and asserted only
    // after it is restored, because a failing ASSERT would return early and leave 022 set for
    // later tests.
    const mode_t old = ::umask(022);
    const bool exported = static_cast<bool>(sotto::export_history_to_txt(dest));
    const bool appended = static_cast<bool>(sotto::append_history("y", 1));
    ::umask(old);
    ASSERT_TRUE(exported);
    ASSERT_TRUE(appended);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // 0666 with 022 masked out gives 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((home.sotto_dir() / "history.json").c_str(), &st), 0);
    // The second append ran under umask 022, which would have allowed 0644, yet the history stays
    // at 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(History, AHistoryFileKeptAsALinkStaysALink) {
    IsolatedConfigHome home;
    std::filesystem::create_directories(home.sotto_dir());
    std::filesystem::create_directories(home.root() / "dotfiles");
    std::ofstream(home.root() / "dotfiles/history.json") << "[]";
    const auto link = home.sotto_dir() / "history.json";
    // A relative target is resolved from the link's own folder, so it leads to dotfiles beside
    // sotto_dir(). Replacing the file by a rename onto the link's path would destroy the link, so
    // the write has to reach the target.
    std::filesystem::create_symlink("../dotfiles/history.json", link);
    ASSERT_TRUE(sotto::append_history("经由链接", 1));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(read_text(home.root() / "dotfiles/history.json").find("经由链接"), std::string::npos);
    ASSERT_TRUE(sotto::clear_history());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(home.root() / "dotfiles/history.json"), "[]");
}

// Milliseconds are cut off, not rounded: 59,999 gives 59s. Once a larger unit appears, the smaller
// ones are shown even at zero. Hours never turn into days: 90,061,000 ms is 90,061 s, or 25 h
// (90,000 s) plus 61 s, hence "25h 1m 1s". The last case needs more than 32 bits.
TEST(History, FormatDuration) {
    const struct {
        std::uint64_t ms;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {999, "0s"},
        {59'999, "59s"},
        {60'000, "1m 0s"},
        {61'500, "1m 1s"},
        {3'599'999, "59m 59s"},
        {3'600'000, "1h 0m 0s"},
        {90'061'000, "25h 1m 1s"},
        {360'000'000'000, "100000h 0m 0s"},
    };
    for (const auto& tc : cases) EXPECT_EQ(sotto::format_duration(tc.ms), tc.text) << tc.ms;
}
