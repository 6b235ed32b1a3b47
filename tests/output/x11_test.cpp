// Pasting on X11 under a private Xvfb with a window manager: into a Qt line edit
// (built with the tests) and into xterm, with the clipboard owned before by xclip.

#include "output/platform/linux_x11.hpp"

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/x_display.hpp"
#include "support/x_keyboard.hpp"

namespace sotto::output {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PasteX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << x_.failure();
        ASSERT_TRUE(x_.start_window_manager());
    }

    // Starts the Qt target and waits until its line edit has the focus.
    test::PasteTarget& start_target() {
        target_.emplace(dir_.path());
        EXPECT_TRUE(target_->wait_ready()) << target_->log();
        return *target_;
    }

    // xclip owns the clipboard with the bytes of `file`, as `type`.
    void copy_with_xclip(const fs::path& file, const std::string& type = "UTF8_STRING") {
        xclip_ =
            test::BackgroundProcess({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()},
                                    (dir_.path() / "xclip.log").string());
        ASSERT_TRUE(test::wait_until([&] { return x_.selection_owned("CLIPBOARD"); }, 15s));
    }
    void copy_text(const std::string& text) { copy_with_xclip(write_file("copied.txt", text)); }

    fs::path write_file(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    std::string clipboard(const std::string& type = "UTF8_STRING", const std::string& selection = "clipboard") {
        return x_.run({"xclip", "-o", "-selection", selection, "-t", type}).value_or("<no answer>");
    }
    bool wait_clipboard(const std::string& expected, const std::string& type = "UTF8_STRING") {
        return test::wait_until([&] { return clipboard(type) == expected; }, 15s);
    }

    test::XDisplay x_;
    test::TempDir dir_;
    test::XKeyboard keys_;
    std::optional<test::PasteTarget> target_;
    test::BackgroundProcess xclip_;
    X11TextOutput out_;
};

TEST_F(PasteX11, TextArrivesIntactAndStaysOnTheClipboardWithoutRestore) {
    test::PasteTarget& target = start_target();
    std::string expected;
    for (const std::string& text : std::vector<std::string>{
             "Hello, world.", "语音输入测试，标点也在。", "emoji 😀🎉 mixed 中文 ok", std::string(3000, 'x') + "|end"}) {
        SCOPED_TRACE(text.substr(0, 40));
        ASSERT_TRUE(out_.paste_text(text, false));
        expected += text;
        EXPECT_TRUE(target.wait_text(expected)) << target.text().substr(0, 200);
        EXPECT_EQ(clipboard(), text);
    }
    EXPECT_EQ(out_.get_clipboard_text().value_or("<error>"), expected.substr(expected.size() - 3004));
}

TEST_F(PasteX11, RestoreBringsBackThePreviousTextAfterTheTargetFetched) {
    test::PasteTarget& target = start_target();
    copy_text("what the user copied");
    ASSERT_TRUE(out_.paste_text("dictated", true));
    EXPECT_TRUE(target.wait_text("dictated")) << target.text();
    EXPECT_TRUE(wait_clipboard("what the user copied")) << clipboard();
    EXPECT_TRUE(test::wait_until([&] { return !out_.restore_pending(); }, 15s));
}

TEST_F(PasteX11, ASlowTargetStillPastesTheDictatedTextAndThePreviousTextComesBack) {
    test::PasteTarget& target = start_target();
    copy_text("previous");
    // The target does not run for 600 ms around the keystroke: a restore after a
    // fixed pause would hand it the previous text.
    ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
    std::thread resume([&] {
        // The stall itself, not a wait for something: the target is frozen this long.
        std::this_thread::sleep_for(600ms);
        ::kill(target.pid(), SIGCONT);
    });
    const Status pasted = out_.paste_text("slow target", true);
    resume.join();
    ASSERT_TRUE(pasted);
    EXPECT_TRUE(target.wait_text("slow target")) << target.text();
    EXPECT_TRUE(wait_clipboard("previous")) << clipboard();
}

TEST_F(PasteX11, ASecondPasteWhileARestoreIsPendingKeepsTheFirstSavedContent) {
    test::PasteTarget& target = start_target();
    copy_text("mine");
    ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
    ASSERT_TRUE(out_.paste_text("one ", true));
    EXPECT_TRUE(out_.restore_pending());
    ASSERT_TRUE(out_.paste_text("two", true));
    ::kill(target.pid(), SIGCONT);
    // Both keystrokes were waiting for the stopped target, which then asked the
    // clipboard twice after it held the second text. What comes back is the
    // user's own text, not the first dictated one.
    EXPECT_TRUE(target.wait_text("twotwo")) << target.text();
    EXPECT_TRUE(wait_clipboard("mine")) << clipboard();
}

TEST_F(PasteX11, AnImageOnTheClipboardComesBackByteExact) {
    test::PasteTarget& target = start_target();
    // Larger than one property: both ways go through INCR.
    std::string png = "\x89PNG\r\n\x1a\n";
    for (std::size_t i = 0; png.size() < 600 * 1024; ++i) png.push_back(static_cast<char>((i * 7919) >> 3));
    copy_with_xclip(write_file("picture.png", png), "image/png");
    ASSERT_EQ(clipboard("image/png"), png);

    ASSERT_TRUE(out_.paste_text("caption", true));
    EXPECT_TRUE(target.wait_text("caption")) << target.text();
    ASSERT_TRUE(test::wait_until([&] { return clipboard("image/png") == png; }, 15s))
        << clipboard("image/png").size() << " bytes";
    const std::string targets = clipboard("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
}

TEST_F(PasteX11, EmptyTextTouchesNothing) {
    test::PasteTarget& target = start_target();
    copy_text("untouched");
    ASSERT_TRUE(out_.paste_text("", true));
    EXPECT_EQ(clipboard(), "untouched");
    int status = 0;
    EXPECT_FALSE(xclip_.exited_with(status)) << "xclip lost the clipboard";
    // A later paste shows the target got nothing from the empty one.
    ASSERT_TRUE(out_.paste_text("next", false));
    EXPECT_TRUE(target.wait_text("next")) << target.text();
}

TEST_F(PasteX11, PastesWhileANonLatinLayoutGroupIsActive) {
    ASSERT_TRUE(x_.run({"setxkbmap", "-layout", "us,ru"}).has_value());
    ASSERT_TRUE(keys_.lock_group(1));
    test::PasteTarget& target = start_target();
    ASSERT_TRUE(out_.paste_text("layout ok", false));
    EXPECT_TRUE(target.wait_text("layout ok")) << target.text();
    EXPECT_EQ(keys_.locked_group(), 1);
}

TEST_F(PasteX11, ATerminalGetsTheTextThroughItsOwnPasteKeystroke) {
    const fs::path received = dir_.path() / "received.txt";
    const fs::path started = dir_.path() / "started";
    // The shell reads without line buffering, so every pasted byte reaches the file.
    test::BackgroundProcess xterm(
        {"xterm", "-u8", "-e", "sh", "-c", "stty -icanon -echo; touch \"$1\"; exec cat > \"$2\"", "sh",
         started.string(), received.string()},
        (dir_.path() / "xterm.log").string());
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(started); }, 20s));
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto id = x_.run({"xdotool", "getactivewindow"});
            if (!id || id->empty()) return false;
            const auto cls = x_.run({"xprop", "-id", id->substr(0, id->find('\n')), "WM_CLASS"});
            return cls && cls->find("\"XTerm\"") != std::string::npos;
        },
        20s));
    copy_text("before the terminal");

    ASSERT_TRUE(out_.paste_text("echo 终端 ok", true));
    EXPECT_TRUE(test::wait_until([&] { return test::read_text(received) == "echo 终端 ok"; }, 15s))
        << test::read_text(received);
    EXPECT_TRUE(wait_clipboard("before the terminal")) << clipboard();
}

TEST(PasteX11NoDisplay, FailsToOpenTheClipboard) {
    test::ScopedEnv no_display("DISPLAY", std::string(":987654"));
    X11TextOutput out;
    const Status s = out.paste_text("text", true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Failed to open clipboard");
    EXPECT_EQ(out.get_clipboard_text().error().message(), "Failed to open clipboard");
}

}  // namespace
}  // namespace sotto::output
