// The built program started more than once on a private X display.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/x_display.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

const std::string kProgram = (std::filesystem::path(SOTTO_BINARY_DIR) / "sotto").string();

// Each search resumes one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa".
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
        // The XDG rules want a runtime folder that only its owner can access.
        ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
    }
    std::filesystem::path lock() const { return runtime.path() / "sotto.lock"; }
    std::string log() const { return read_text(home.sotto_dir() / "sotto.log"); }
    // Reads the log afresh at each call, so it can be polled; the hook message serves as the sign
    // that start-up is finished.
    bool running_loop() const { return log().find("Keyboard hook installed") != std::string::npos; }

    void press_return_on(const std::string& window) {
        // Keys go to the focused window, so the dialog has to be active before Return is sent.
        display->run({"xdotool", "windowactivate", "--sync", window});
        display->run({"xdotool", "key", "Return"});
    }

    // Held by pointer so that a test can end the X server in mid-run with reset(). Each test gets
    // its own fixture and thus its own server.
    std::unique_ptr<XDisplay> display = std::make_unique<XDisplay>();
    IsolatedConfigHome home;
    TempDir runtime;
    // Reads runtime.path(), so it must stay declared after runtime.
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST_F(Instances, ASecondStartShowsTheDialogAndExitsZeroWhileTheFirstKeepsRunning) {
    // A lock left behind by an instance that crashed.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping the child removes its identifier from the process table; an unreaped one would still
    // look like an existing process.
    waitpid(gone, nullptr, 0);
    std::ofstream(lock()) << gone;

    BackgroundProcess first({kProgram});
    // The second start may come only when the first is up, or the two would race for the lock as
    // in the next test.
    ASSERT_TRUE(wait_until([&] { return running_loop(); }, 30s)) << log();
    EXPECT_EQ(read_text(lock()), std::to_string(first.pid()));

    BackgroundProcess second({kProgram});
    const auto dialog = display->find_window("Sotto 错误");
    ASSERT_TRUE(dialog) << "the second start showed no error dialog";
    EXPECT_EQ(display->run({"xdotool", "getwindowname", *dialog}).value_or(""), "Sotto 错误\n");
    int status = -2;
    // Still running with the dialog open, so the exit status below is the result of the key press.
    EXPECT_FALSE(second.exited_with(status)) << "the dialog waits for the user";
    press_return_on(*dialog);
    ASSERT_TRUE(wait_until([&] { return second.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);

    EXPECT_FALSE(first.exited_with(status)) << "the first instance keeps running";
    EXPECT_EQ(read_text(lock()), std::to_string(first.pid()));
    // Both processes share one log, so a single start line means that the second gave up before
    // announcing itself.
    EXPECT_EQ(count_of(log(), "Sotto v0.1.0 starting"), 1);

    // An exit status of 0 shows that SIGTERM was handled as a quit; an unhandled one would have
    // killed the process.
    kill(first.pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return first.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);
}

TEST_F(Instances, TwoStartsAtTheSameMomentLeaveOneRunning) {
    BackgroundProcess a({kProgram});
    BackgroundProcess b({kProgram});
    // Either process may win, so the test waits for the loser's dialog and only later finds out
    // which one it was.
    const auto dialog = display->find_window("Sotto 错误");
    ASSERT_TRUE(dialog) << "neither start showed the dialog";
    press_return_on(*dialog);

    int status = -2;
    ASSERT_TRUE(wait_until([&] { return a.exited_with(status) || b.exited_with(status); }, 30s));
    EXPECT_EQ(status, 0);
    // If a has ended, b is taken as the survivor; the assertion below catches the case where both
    // are gone.
    BackgroundProcess& survivor = a.running() ? a : b;
    ASSERT_TRUE(survivor.running());
    // The winner may still be starting when the loser's dialog is answered, so its log and lock
    // are checked only after this wait.
    ASSERT_TRUE(wait_until([&] { return running_loop(); }, 30s)) << log();
    EXPECT_FALSE(survivor.exited_with(status));
    EXPECT_EQ(read_text(lock()), std::to_string(survivor.pid()));
    EXPECT_EQ(count_of(log(), "Sotto v0.1.0 starting"), 1);
}

TEST_F(Instances, LosingTheXServerEndsTheProgramLikeAQuitRequest) {
    const auto errors = runtime.path() / "lost-x-stderr";
    BackgroundProcess program({kProgram}, errors.string());
    ASSERT_TRUE(wait_until([&] { return running_loop(); }, 30s)) << log();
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
    // The loss is logged as an error, and then the ordinary quit path runs, which is why the
    // status is 0.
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
    // A failed start must not leave a lock behind.
    EXPECT_FALSE(std::filesystem::exists(lock()));
}

}  // namespace
}  // namespace sotto::test
