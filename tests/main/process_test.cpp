// The sotto program as a process, with its own configuration folder.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

const std::filesystem::path kProgram = std::filesystem::path(SOTTO_BINARY_DIR) / "sotto";

void press_on(const XDisplay& x, const std::string& window, const std::string& key) {
    x.run({"xdotool", "windowactivate", "--sync", window});
    x.run({"xdotool", "key", key});
}

// The program on the display DISPLAY names (the keyboard observer needs one), with
// its configuration under `config_home`; stopped if the test leaves it behind.
ChildProcess start_program(const std::filesystem::path& config_home) {
    // Without XDG_RUNTIME_DIR the lock file goes to the private home's cache folder.
    return ChildProcess({kProgram.string()},
                        {.env = {{"XDG_CONFIG_HOME", config_home.string()}, {"HOME", config_home.string()}},
                         .unset = {"XDG_RUNTIME_DIR"}});
}

std::vector<std::string> records(const std::filesystem::path& log) { return log_records(read_text(log)); }

bool has(const std::vector<std::string>& recs, const std::string& r) {
    return std::find(recs.begin(), recs.end(), r) != recs.end();
}

TEST(Process, FirstStartWritesTheTemplateRunsItsLoopAndExitsZeroOnAQuitSignal) {
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir home;
        const auto log = home.path() / "sotto" / "sotto.log";
        ChildProcess program = start_program(home.path());
        ASSERT_TRUE(program.started()) << kProgram;
        ASSERT_TRUE(wait_until(
            [&] { return has(records(log), "INFO  sotto] Keyboard hook installed. Hotkey: ctrl+LCmd"); }, 30s))
            << read_text(log);
        EXPECT_FALSE(program.wait_exit(50ms)) << "the main loop keeps running";
        program.signal(sig);
        EXPECT_EQ(program.wait_exit(30s), 0);

        const auto recs = records(log);
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs.front(), "INFO  sotto] Sotto v0.1.0 starting");
        EXPECT_TRUE(has(recs, "INFO  sotto] Platform quit signal received, shutting down"));
        EXPECT_EQ(read_text(home.path() / "sotto" / "config.toml"), default_config_template());
    }
}

TEST(Process, AnUnparsableConfigurationThatIsNotResetEndsWithStatusOne) {
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    ASSERT_TRUE(x.start_window_manager());
    TempDir home;
    std::filesystem::create_directories(home.path() / "sotto");
    const auto config = home.path() / "sotto" / "config.toml";
    {
        std::ofstream f(config);
        f << "[audio\n";
    }
    ChildProcess program = start_program(home.path());
    ASSERT_TRUE(program.started());
    // The offer to reset is declined, then the advice is acknowledged.
    const auto question = x.find_window("Sotto 配置错误");
    ASSERT_TRUE(question) << "no reset offer";
    EXPECT_FALSE(program.wait_exit(50ms)) << "the question waits for the user";
    press_on(x, *question, "Escape");
    const auto advice = x.find_window("Sotto 错误");
    ASSERT_TRUE(advice) << "no error dialog after declining";
    press_on(x, *advice, "Return");
    EXPECT_EQ(program.wait_exit(30s), 1);
    const auto recs = records(home.path() / "sotto" / "sotto.log");
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front(), "INFO  sotto] Sotto v0.1.0 starting");
    EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const std::string& r) {
        return r.rfind("WARN  sotto] Config load failed: Failed to parse config file: ", 0) == 0;
    }));
    EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const std::string& r) {
        return r.rfind("ERROR sotto] Fatal error: Failed to parse config file: ", 0) == 0;
    }));
    EXPECT_EQ(read_text(config), "[audio\n");
}

// Nothing of the desktop can work without an X display (the dialogs, the tray and
// the keyboard observer need one): the start fails before it opens anything.
TEST(Process, WithoutAnXDisplayStartUpFails) {
    ScopedEnv no_display("DISPLAY", std::nullopt);
    TempDir home;
    ChildProcess program = start_program(home.path());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(30s), 1);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "sotto" / "sotto.log"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".cache" / "sotto.lock"));
}

}  // namespace
}  // namespace sotto::test
