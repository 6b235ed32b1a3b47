/*
 * Checks the records the file logger writes, where its file lands, and how the process ends when
 * that file cannot be opened. Tests redirect the environment or working folder to temporary
 * places, then log through the process-wide sink that init_file_logger installs. The tests that
 * log in this process clear that sink before reading the file back.
 */
#include "config/file_logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "support/test_support.hpp"

namespace {

// Changes the working folder for the life of the object.
class ScopedCwd {
public:
    // The old folder is captured in the initialiser, before the body switches; the reverse order
    // would save the new one.
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

}  // namespace

TEST(FileLogger, WritesToSottoLogInConfigFolder) {
    sotto::test::IsolatedConfigHome home;
    sotto::init_file_logger();
    sotto::LogTarget("sotto")->info("Sotto v0.1.0 starting");
    // The embedded newline exercises continuation lines: "second" must come out indented by four
    // spaces, with no header of its own.
    sotto::LogTarget("sotto::audio")->warn("first\nsecond");
    sotto::set_log_sink(nullptr);

    const auto path = home.sotto_dir() / "sotto.log";
    const std::string text = sotto::test::read_text(path);
    EXPECT_NE(text.find(" INFO  sotto] Sotto v0.1.0 starting\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN  sotto::audio] first\n    second\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLogger, FallsBackToCurrentFolderWithoutConfigFolder) {
    sotto::test::TempDir dir;
    sotto::test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    sotto::test::ScopedEnv home("HOME", std::nullopt);
    {
        ScopedCwd cwd(dir.path());
        sotto::init_file_logger();
        sotto::LogTarget("sotto")->info("here");
        sotto::set_log_sink(nullptr);
    }
    EXPECT_NE(sotto::test::read_text(dir.path() / "sotto.log").find(" INFO  sotto] here\n"), std::string::npos);
}

TEST(FileLogger, ExitsWithStatusOneWhenTheFileCannotBeOpened) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path& sotto_dir)> block;
        const char* message;
    } cases[] = {
        {"log is a folder", [](const auto& d) { std::filesystem::create_directories(d / "sotto.log"); },
         "^Failed to open log file: Is a directory\n$"},
        // Not a fallback to ./sotto.log: the folder exists, it is just not a folder.
        {"configuration folder is a file", [](const auto& d) { std::ofstream(d) << ""; },
         "^Failed to open log file: Not a directory\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sotto::test::IsolatedConfigHome home;
        // In the second case this turns the configuration folder's own path into a regular file.
        c.block(home.sotto_dir());
        sotto::test::TempDir cwd_dir;
        ScopedCwd cwd(cwd_dir.path());
        // The call runs in a child process, which inherits the working folder, so its exit leaves
        // this test running.
        EXPECT_EXIT(sotto::init_file_logger(), ::testing::ExitedWithCode(1), c.message);
        EXPECT_FALSE(std::filesystem::exists(cwd_dir.path() / "sotto.log"));
    }
}
