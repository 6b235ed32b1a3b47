// A quit signal (SIGTERM, SIGHUP) reaches the program while a modal dialog or a
// window with its own event loop is open: the dialog closes as if dismissed, no
// later dialog opens, and the main loop's next pass ends the program. Each case is
// a real process on a private X display that gets the real signal.

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

TEST(QuitSignalInDialogs, ClosesTheDialogAndEndsTheMainLoop) {
    XDisplay display;
    ASSERT_TRUE(display.ok()) << display.failure();
    ASSERT_TRUE(display.start_window_manager());
    IsolatedConfigHome home;

    struct Case {
        const char* what;
        const char* window;  // what the user sees while the signal comes
        int sig;
        const char* result;  // what the dialog gave back
    };
    const Case cases[] = {
        {"error", "Sotto 错误", SIGTERM, "returned"}, {"yes_no", "Sotto 配置错误", SIGTERM, "no"},
        {"yes_no", "Sotto 配置错误", SIGHUP, "no"},   {"save_file", "导出历史记录", SIGTERM, "nothing"},
        {"window", "Sotto 设置", SIGTERM, "closed"},  {"window_with_box", "导出完成", SIGHUP, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + strsignal(c.sig));
        ChildProcess child({QUIT_DIALOG_CHILD, c.what});
        ASSERT_TRUE(child.wait_for_line("SHOWING", 30s)) << child.err();
        ASSERT_TRUE(display.find_window(c.window)) << "the dialog did not appear: " << child.err();
        child.signal(c.sig);
        const std::optional<int> status = child.wait_exit(30s);
        ASSERT_TRUE(status) << "the dialog outlived the signal";
        EXPECT_EQ(*status, 0) << child.err();
        EXPECT_EQ(child.out(), std::string("SHOWING\nRESULT ") + c.result + "\nLOOP quit\n") << child.err();
        EXPECT_FALSE(display.find_window(c.window, 0s)) << "a window stayed";
    }
}

}  // namespace
}  // namespace sotto::test
