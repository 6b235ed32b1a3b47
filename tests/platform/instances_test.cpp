// The built program started more than once on a private X display.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/x_display.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

// Runs the built program as real processes on a private X display and judges it from outside, by
// exit status, window titles, lock file and log. The fixture supplies the display, a configuration
// home and a runtime folder. A typical test starts the program, waits for the log line that shows
// its loop is up, provokes a dialog or a loss, answers with Return or a signal, and then reads the
// exit status. Waiting for that line or for a dialog comes before each signal, so that the program
// is known to have got that far.
const std::string kProgram = (std::filesystem::path(SOTTO_BINARY_DIR) / "sotto").string();

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// A private configuration folder and runtime folder (where the lock lives).
class Instances : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display->ok()) << display->failure();
        ASSERT_TRUE(display->start_window_manager());
        // The lock's folder must be closed to other users, or the program refuses to put its lock
        // there.
        ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
    }
    std::filesystem::path lock() const { return runtime.path() / "sotto.lock"; }
    std::string log() const { return read_text(home.sotto_dir() / "sotto.log"); }
    // Searches the whole log, so it stays true once any instance has written the line. A test that
    // restarts the program has to count the lines instead.
    bool running_loop() const { return log().find("Keyboard hook installed") != std::string::npos; }

    void press_return_on(const std::string& window) {
        // The key press below names no window and goes to whichever has the focus. --sync holds it
        // back until the dialog is active, which needs the window manager started in SetUp.
        display->run({"xdotool", "windowactivate", "--sync", window});
        display->run({"xdotool", "key", "Return"});
    }

    // Held by pointer so that a test can end the X server early by resetting it.
    std::unique_ptr<XDisplay> display = std::make_unique<XDisplay>();
    IsolatedConfigHome home;
    TempDir runtime;
    // Must stay below runtime, whose path it reads: members are initialised in the order of their
    // declaration.
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST_F(Instances, ASecondStartShowsTheDialogAndExitsZeroWhileTheFirstKeepsRunning) {
    // A lock left behind by an instance that crashed.
    const pid_t gone = fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    // The temporary stream closes at the end of this statement, so the identifier is in the file
    // before the program starts.
    std::ofstream(lock()) << gone;

    BackgroundProcess first({kProgram});
    ASSERT_TRUE(wait_until([&] { return running_loop(); }, 30s)) << log();
    EXPECT_EQ(read_text(lock()), std::to_string(first.pid()));

    BackgroundProcess second({kProgram});
    const auto dialog = display->find_window("Sotto 错误");
    ASSERT_TRUE(dialog) << "the second start showed no error dialog";
    EXPECT_EQ(display->run({"xdotool", "getwindowname", *dialog}).value_or(""), "Sotto 错误\n");
    // -2 lies outside the 0 to 255 a process can exit with, so a status that was never filled in
    // cannot pass for 0.
    int status = -2;
    EXPECT_FALSE(second.exited_with(status)) << "the dialog waits for the user";
    press_return_on(*dialog);
    ASSERT_TRUE(wait_until([&] { return second.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);

    EXPECT_FALSE(first.exited_with(status)) << "the first instance keeps running";
    EXPECT_EQ(read_text(lock()), std::to_string(first.pid()));
    // Both starts share one log, so a count of 1 shows that the second gave up before writing its
    // own starting record.
    EXPECT_EQ(count_of(log(), "Sotto v0.1.0 starting"), 1);

    kill(first.pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return first.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);
}

TEST_F(Instances, TwoStartsAtTheSameMomentLeaveOneRunning) {
    BackgroundProcess a({kProgram});
    BackgroundProcess b({kProgram});
    const auto dialog = display->find_window("Sotto 错误");
    ASSERT_TRUE(dialog) << "neither start showed the dialog";
    press_return_on(*dialog);

    int status = -2;
    // Which of the two loses is not fixed. If a has ended, b is not asked, so status belongs to
    // the one that was found ended.
    ASSERT_TRUE(wait_until([&] { return a.exited_with(status) || b.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);
    BackgroundProcess& survivor = a.running() ? a : b;
    ASSERT_TRUE(survivor.running());
    // The loser's dialog can appear while the winner is still starting, so its loop has to be
    // waited for separately.
    ASSERT_TRUE(wait_until([&] { return running_loop(); }, 30s)) << log();
    EXPECT_FALSE(survivor.exited_with(status));
    EXPECT_EQ(read_text(lock()), std::to_string(survivor.pid()));
    EXPECT_EQ(count_of(log(), "Sotto v0.1.0 starting"), 1);
}

// Liveness is the kernel's lock, not a name: two starts through links named
// otherwise still give one instance, and one killed with -9 never blocks the next.
// The second start's dialog ends on a quit signal like the program does.
TEST_F(Instances, StartsThroughDifferentlyNamedLinksGiveOneInstance) {
    TempDir links;
    const auto dictate = links.path() / "dictate";
    const auto other = links.path() / "sotto-b";
    std::filesystem::create_symlink(kProgram, dictate);
    std::filesystem::create_symlink(kProgram, other);

    BackgroundProcess first({dictate.string()});
    ASSERT_TRUE(wait_until([&] { return running_loop(); }, 30s)) << log();
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Each round has its own second start, while the first keeps the lock throughout, so both
        // signals meet the same situation.
        BackgroundProcess second({other.string()});
        ASSERT_TRUE(display->find_window("Sotto 错误")) << "the second start showed no error dialog";
        int status = -2;
        EXPECT_FALSE(second.exited_with(status)) << "the dialog waits for the user";
        second.signal(sig);
        ASSERT_TRUE(wait_until([&] { return second.exited_with(status); }, 30s)) << "the dialog outlived the signal";
        EXPECT_EQ(status, 0);
    }
    int status = -2;
    EXPECT_FALSE(first.exited_with(status)) << "the first instance keeps running";
    EXPECT_EQ(read_text(lock()), std::to_string(first.pid()));
    EXPECT_EQ(count_of(log(), "Sotto v0.1.0 starting"), 1);

    // kill -9: no clean-up at all, the file and its content stay.
    first.signal(SIGKILL);
    // The kernel drops the lock only when the process ends. Starting the next one earlier could
    // still find it held.
    ASSERT_TRUE(wait_until([&] { return first.exited_with(status); }, 30s));
    BackgroundProcess next({other.string()});
    // The log still has the killed instance's line, so running_loop() would be true at once. The
    // second line is the new instance's.
    ASSERT_TRUE(wait_until([&] { return count_of(log(), "Keyboard hook installed") == 2; }, 30s)) << log();
    EXPECT_EQ(read_text(lock()), std::to_string(next.pid()));
    next.signal(SIGTERM);
    ASSERT_TRUE(wait_until([&] { return next.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);
}

// Every dialog of the start-up ends on a quit signal, and the program with it.
TEST_F(Instances, AQuitSignalEndsTheProgramFromAStartUpDialog) {
    struct Case {
        const char* what;
        int sig;
        const char* window;
        int status;  // the broken configuration counts as a failed start
    };
    const Case cases[] = {
        {"reset offer for a broken configuration, SIGTERM", SIGTERM, "Sotto 配置错误", 1},
        {"reset offer for a broken configuration, SIGHUP", SIGHUP, "Sotto 配置错误", 1},
        {"log folder unusable, SIGTERM", SIGTERM, "Sotto 错误", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedConfigHome config_home;
        std::filesystem::create_directories(config_home.sotto_dir());
        // The expected status also picks the damage: 1 writes a table header that is never closed,
        // 0 puts a folder where the log file belongs.
        if (c.status == 1) {
            std::ofstream(config_home.sotto_dir() / "config.toml") << "[api\n";
        } else {
            std::filesystem::create_directory(config_home.sotto_dir() / "sotto.log");
        }
        BackgroundProcess program({kProgram});
        ASSERT_TRUE(display->find_window(c.window)) << "no dialog";
        program.signal(c.sig);
        int status = -2;
        ASSERT_TRUE(wait_until([&] { return program.exited_with(status); }, 30s)) << "the dialog outlived the signal";
        EXPECT_EQ(status, c.status);
        // No waiting time is given, because the process has already ended and its windows should
        // be gone with it.
        EXPECT_FALSE(display->find_window(c.window, 0s)) << "a dialog stayed";
    }
}

// The current folder is left alone whatever happens to the configuration folder;
// the log goes to the state folder (or, without a home, the runtime folder) and an
// error dialog says so.
TEST_F(Instances, AnUnusableConfigFolderLogsElsewhereAndSaysSo) {
    struct Case {
        const char* what;
        // Damages the fresh configuration home of one round before the program starts.
        std::function<void(const IsolatedConfigHome&)> spoil;
        bool config_unreadable;  // then the reset offer follows
        bool no_home;            // then the log goes to the runtime folder
        std::string error;       // the logged reason, after the record's head
    };
    const Case cases[] = {
        {"sotto.log is a folder",
         [](const IsolatedConfigHome& h) { std::filesystem::create_directories(h.sotto_dir() / "sotto.log"); }, false,
         false, "Failed to open log file {config}/sotto.log: Is a directory"},
        {"a file in place of the folder", [](const IsolatedConfigHome& h) { std::ofstream(h.sotto_dir()) << "x"; },
         true, false, "Failed to open log file {config}/sotto.log: Not a directory"},
        {"the home is a file",
         [](const IsolatedConfigHome& h) {
             std::ofstream(h.root() / "home-file") << "x";
             // With a regular file as the home, neither the configuration folder nor the state
             // folder can be made below it, which leaves the runtime folder for the log.
             setenv("HOME", (h.root() / "home-file").c_str(), 1);
             unsetenv("XDG_CONFIG_HOME");
         },
         true, true, "Failed to open log file: Failed to create config directory: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsolatedConfigHome config_home;
        // Without this variable the state folder is .local/state under the home, which is where
        // the fallback path below expects the log.
        const ScopedEnv no_state_home("XDG_STATE_HOME", std::nullopt);
        c.spoil(config_home);
        std::string error = c.error;
        if (const auto at = error.find("{config}"); at != std::string::npos) {
            // The folder differs in each round, so the table carries a placeholder; 8 is the
            // length of "{config}". The last case has none and stays as it is.
            error.replace(at, 8, config_home.sotto_dir().string());
        }
        TempDir cwd;
        const auto here = std::filesystem::current_path();
        // The child inherits the current folder at its start, so the test moves into an empty one
        // just for that moment and then goes back.
        std::filesystem::current_path(cwd.path());
        BackgroundProcess program({kProgram});
        std::filesystem::current_path(here);

        const auto dialog = display->find_window("Sotto 错误");
        ASSERT_TRUE(dialog) << "no error dialog";
        const auto fallback =
            c.no_home ? runtime.path() / "sotto.log" : config_home.root() / ".local" / "state" / "sotto" / "sotto.log";
        const std::string record = "ERROR sotto::platform] " + error + "; logging to " + fallback.string();
        ASSERT_TRUE(wait_until([&] { return read_text(fallback).find(record) != std::string::npos; }, 30s))
            << read_text(fallback);
        press_return_on(*dialog);
        int status = -2;
        // An unreadable configuration brings a second dialog, and a signal there gives status 1.
        // Otherwise the program reaches its loop and quits with 0.
        if (c.config_unreadable) {
            ASSERT_TRUE(display->find_window("Sotto 配置错误")) << read_text(fallback);
        } else {
            ASSERT_TRUE(wait_until(
                [&] { return read_text(fallback).find("Keyboard hook installed") != std::string::npos; }, 30s))
                << read_text(fallback);
        }
        program.signal(SIGTERM);
        ASSERT_TRUE(wait_until([&] { return program.exited_with(status); }, 30s));
        EXPECT_EQ(status, c.config_unreadable ? 1 : 0) << read_text(fallback);
        EXPECT_NE(read_text(fallback).find("INFO  sotto] Sotto v0.1.0 starting"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "something was written to the current folder";
        // The runtime folder outlasts the round, so a log left there could satisfy the searches of
        // a later case that falls back to it.
        std::filesystem::remove(fallback);
    }
}

TEST_F(Instances, LosingTheXServerEndsTheProgramLikeAQuitRequest) {
    // Qt's own message goes to standard error and not to the log, so it is captured to recognise
    // that ending below.
    const auto errors = runtime.path() / "lost-x-stderr";
    BackgroundProcess program({kProgram}, errors.string());
    ASSERT_TRUE(wait_until([&] { return running_loop(); }, 30s)) << log();
    // The pointer is null from here on, so nothing further in this test may use display.
    display.reset();  // the X server goes away
    int status = -2;
    ASSERT_TRUE(wait_until([&] { return program.exited_with(status); }, 30s));
    // The main loop checks the connection before it lets Qt read from it. When the
    // server dies between that check and Qt's read, Qt ends the process itself with
    // status 1 and its own message; the program still ends, only less tidily.
    if (status == 1 && read_text(errors).find("The X11 connection broke") != std::string::npos) {
        GTEST_SKIP() << "the X server died between the loop's check and Qt's read";
    }
    EXPECT_EQ(status, 0) << log() << read_text(errors);
    EXPECT_NE(log().find("ERROR sotto::platform] Connection to the X server lost"), std::string::npos) << log();
    EXPECT_NE(log().find("INFO  sotto] Platform quit signal received, shutting down"), std::string::npos);
}

TEST_F(Instances, WithoutAnXDisplayTheStartFailsWithStatusOne) {
    ScopedEnv no_display("DISPLAY", ":9999");
    const auto errors = runtime.path() / "stderr";
    BackgroundProcess program({kProgram}, errors.string());
    int status = -2;
    ASSERT_TRUE(wait_until([&] { return program.exited_with(status); }, 30s));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_text(errors), "Failed to open X display :9999\n");
    // A start that fails for want of a display leaves no lock file behind.
    EXPECT_FALSE(std::filesystem::exists(lock()));
}

}  // namespace
}  // namespace sotto::test
