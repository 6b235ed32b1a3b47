// The sotto program as a process, with its own configuration folder.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

extern char** environ;

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

const std::filesystem::path kProgram = std::filesystem::path(SOTTO_BINARY_DIR) / "sotto";

// The visible window named exactly `name` on `x`, or nothing within the bound.
std::optional<std::string> find_window(const XDisplay& x, const std::string& name) {
    std::string id;
    if (!wait_until(
            [&] {
                auto out = x.run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
                if (!out || out->empty()) return false;
                id = out->substr(0, out->find('\n'));
                return true;
            },
            30s))
        return std::nullopt;
    return id;
}

void press_on(const XDisplay& x, const std::string& window, const std::string& key) {
    x.run({"xdotool", "windowactivate", "--sync", window});
    x.run({"xdotool", "key", key});
}

// A started program (on the display DISPLAY names); killed if the test leaves it behind.
class Program {
public:
    // The program gets this process's DISPLAY (the keyboard observer needs one).
    explicit Program(const std::filesystem::path& config_home) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            // Without XDG_RUNTIME_DIR the lock file goes to the private home's cache folder.
            if (var.rfind("XDG_CONFIG_HOME=", 0) == 0 || var.rfind("HOME=", 0) == 0 ||
                var.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                continue;
            env.push_back(var);
        }
        env.push_back("XDG_CONFIG_HOME=" + config_home.string());
        env.push_back("HOME=" + config_home.string());
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string path = kProgram.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or nullopt if it has not ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::vector<std::string> records(const std::filesystem::path& log) {
    std::vector<std::string> out;
    std::istringstream in(read_text(log));
    std::string line;
    while (std::getline(in, line))
        if (line.size() > 22 && line[0] == '[') out.push_back(line.substr(22));
    return out;
}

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
        Program program(home.path());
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
    Program program(home.path());
    ASSERT_TRUE(program.started());
    // The offer to reset is declined, then the advice is acknowledged.
    const auto question = find_window(x, "Sotto 配置错误");
    ASSERT_TRUE(question) << "no reset offer";
    EXPECT_FALSE(program.wait_exit(50ms)) << "the question waits for the user";
    press_on(x, *question, "Escape");
    const auto advice = find_window(x, "Sotto 错误");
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
    Program program(home.path());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(30s), 1);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "sotto" / "sotto.log"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".cache" / "sotto.lock"));
}

}  // namespace
}  // namespace sotto::test
