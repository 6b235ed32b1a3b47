/*
 * Checks the written form of log lines through a capture, then the file log: appending, owner-only
 * access, and the error when the file cannot be opened.
 */
#include "common/log.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

TEST(Log, LineFormatLevelsTargetsAndContinuationIndent) {
    sotto::test::LogCapture cap;
    sotto::LogTarget core("sotto");
    sotto::LogTarget audio("sotto::audio");
    core->info("Sotto v{} starting", "0.1.0");
    audio->warn("two\nlines");
    audio->error("bad {}", 1);
    audio->debug("not written at the default level");
    const auto lines = cap.lines();
    // Three records are written and the one with a line break takes two lines, which makes four.
    ASSERT_EQ(lines.size(), 4u) << cap.text();
    const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )");
    for (const auto& l : {lines[0], lines[1], lines[3]}) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    // The opening bracket, the 20 characters of the time and a space make 22, so the rest starts
    // at the level. INFO and WARN are padded to the five letters of ERROR.
    EXPECT_EQ(lines[0].substr(22), "INFO  sotto] Sotto v0.1.0 starting");
    EXPECT_EQ(lines[1].substr(22), "WARN  sotto::audio] two");
    EXPECT_EQ(lines[2], "    lines");
    EXPECT_EQ(lines[3].substr(22), "ERROR sotto::audio] bad 1");
}

TEST(Log, FileLogAppendsAndIsPrivate) {
    sotto::test::TempDir dir;
    const auto path = dir.path() / "sotto.log";
    {
        // This file is removed again, so the first install below creates its own, and the
        // permissions checked later are the ones it gave.
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("old line\n", f);
        std::fclose(f);
        std::filesystem::remove(path);
    }
    ASSERT_TRUE(sotto::install_file_log(path));
    sotto::LogTarget("sotto")->info("first");
    // Installing again on the same path must not cut the file: "first" has to survive ahead of
    // "second".
    ASSERT_TRUE(sotto::install_file_log(path));
    sotto::LogTarget("sotto")->info("second");
    sotto::set_log_sink(nullptr);
    const auto text = sotto::test::read_text(path);
    EXPECT_NE(text.find("INFO  sotto] first\n"), std::string::npos);
    EXPECT_NE(text.find("INFO  sotto] second\n"), std::string::npos);
    EXPECT_LT(text.find("first"), text.find("second"));
    const auto perms = std::filesystem::status(path).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto failed = sotto::install_file_log(dir.path() / "missing" / "sotto.log");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "Failed to open log file: No such file or directory");
}
