// The clipboard around a paste on X11, under a private Xvfb with a window manager:
// when the previous content comes back (busy targets of three toolkits, nobody
// fetching, somebody copying meanwhile), how much of it is kept and how long its
// owner may take (a 4K screenshot, a slow owner, endless transfers), what the
// user is told when it cannot be kept, and the hand-over to a real clipboard
// manager at the end.

#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/platform/linux_x11.hpp"
#include "support/process.hpp"
#include "support/x_display.hpp"
#include "support/x_keyboard.hpp"

namespace sotto::output {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;

enum class Toolkit { Qt, Gtk, Tk };

const char* name_of(Toolkit t) {
    switch (t) {
        case Toolkit::Qt: return "Qt";
        case Toolkit::Gtk: return "GTK";
        case Toolkit::Tk: return "Tk";
    }
    return "?";
}

// A focused text field of one toolkit; its text is mirrored into a file.
class Target {
public:
    Target(const test::XDisplay& x, Toolkit kit, const fs::path& dir) {
        // Each its own files and title: an earlier target's must not answer for it.
        static int count = 0;
        const std::string name = std::string(name_of(kit)) + "-target-" + std::to_string(++count);
        const std::string title = "paste " + name;
        if (kit == Toolkit::Qt) {
            qt_.emplace(dir, name);
            ready_ = qt_->wait_ready(kWait);
            return;
        }
        out_ = dir / (name + ".txt");
        const std::string script = kit == Toolkit::Gtk ? SOTTO_SOURCE_DIR "/tests/support/gtk_paste_target.py"
                                                       : SOTTO_SOURCE_DIR "/tests/e2e/target.py";
        process_ = test::BackgroundProcess({"/usr/bin/python3", script, title, out_.string()},
                                           (dir / (name + ".log")).string());
        const std::optional<std::string> id = x.find_window(title, kWait);
        ready_ = id && test::wait_until(
                           [&] {
                               const auto active = x.run({"xdotool", "getactivewindow"});
                               if (active && active->substr(0, active->find('\n')) == *id) return true;
                               x.run({"xdotool", "windowactivate", *id});
                               return false;
                           },
                           kWait);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return qt_ ? qt_->pid() : process_.pid(); }
    std::string text() const { return qt_ ? qt_->text() : test::read_text(out_); }
    bool wait_text(const std::string& expected) const {
        return test::wait_until([&] { return text() == expected; }, kWait);
    }

private:
    bool ready_ = false;
    std::optional<test::PasteTarget> qt_;
    fs::path out_;
    test::BackgroundProcess process_;
};

// Bytes of a given size that do not compress (a screenshot's PNG is about as
// large as its pixels when the screen is busy).
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

class ClipboardX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << x_.failure();
        ASSERT_TRUE(x_.start_window_manager());
    }

    fs::path write_file(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The test owner (tests/support/clipboard_owner.cpp) takes the clipboard with
    // these arguments and keeps it until it is stopped.
    void own_with(std::vector<std::string> args) {
        args.insert(args.begin(), SOTTO_BINARY_DIR "/tests/sotto-clipboard-owner");
        owner_ = test::ChildProcess(args, {.own_group = true});
        ASSERT_TRUE(owner_.wait_for_line("OWNED", kWait)) << owner_.err();
    }
    void copy_text(const std::string& text) { own_with({"UTF8_STRING=" + write_file("copied.txt", text).string()}); }

    std::string clipboard(const std::string& type = "UTF8_STRING") {
        return x_.run({"xclip", "-o", "-selection", "clipboard", "-t", type}, 60s).value_or("<no answer>");
    }
    bool wait_clipboard(const std::string& expected, const std::string& type = "UTF8_STRING") {
        return test::wait_until([&] { return clipboard(type) == expected; }, kWait);
    }

    // Stops the target for `stall` after the paste has returned.
    static void stall(const Target& target, std::chrono::milliseconds stall) {
        // The stall itself, not a wait for something: the target is frozen this long.
        std::this_thread::sleep_for(stall);
        ::kill(target.pid(), SIGCONT);
    }

    test::XDisplay x_;
    test::TempDir dir_;
    test::ChildProcess owner_;
};

// A target that does not run for 3 s around the keystroke (busy, swapped out)
// still pastes the dictated text, whichever toolkit: Tk asks with CurrentTime,
// GTK with the keystroke's time, Qt with its own. Only then does the previous
// content come back.
TEST_F(ClipboardX11, ABusyTargetPastesTheDictationAndThePreviousContentComesBackAfterwards) {
    for (const Toolkit kit : {Toolkit::Gtk, Toolkit::Tk, Toolkit::Qt}) {
        SCOPED_TRACE(name_of(kit));
        const Target target(x_, kit, dir_.path());
        ASSERT_TRUE(target.ready());
        copy_text("SECRET-PASSWORD");
        X11TextOutput out;

        ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
        ASSERT_TRUE(out.paste_text("dictated words", true));
        EXPECT_TRUE(out.restore_pending());
        stall(target, 3s);

        EXPECT_TRUE(target.wait_text("dictated words")) << target.text();
        EXPECT_TRUE(wait_clipboard("SECRET-PASSWORD")) << clipboard();
        EXPECT_TRUE(test::wait_until([&] { return !out.restore_pending(); }, kWait));
    }
}

// Two dictations into a target that is stopped all along: both are pasted as the
// second text (GTK's first request carries the first keystroke's time, older than
// the second ownership), and what comes back is the user's content.
TEST_F(ClipboardX11, TwoPastesIntoAStoppedTargetKeepTheFirstSavedContent) {
    for (const Toolkit kit : {Toolkit::Gtk, Toolkit::Tk}) {
        SCOPED_TRACE(name_of(kit));
        const Target target(x_, kit, dir_.path());
        ASSERT_TRUE(target.ready());
        copy_text("mine");
        X11TextOutput out;

        ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
        ASSERT_TRUE(out.paste_text("one ", true));
        ASSERT_TRUE(out.paste_text("two", true));
        stall(target, 3s);

        EXPECT_TRUE(target.wait_text("twotwo")) << target.text();
        EXPECT_TRUE(wait_clipboard("mine")) << clipboard();
    }
}

// Without a fetch the pasted text stays on offer until the bound, then the
// previous content comes back; a copy by somebody else meanwhile is theirs.
TEST_F(ClipboardX11, WithoutAFetchThePreviousContentComesBackAtTheBoundUnlessSomebodyCopied) {
    struct Case {
        const char* name;
        bool somebody_copies;
        bool we_copy;  // the tray's copy of the last result, on purpose
        const char* expected;
    };
    for (const Case& c : {Case{"nobody fetches", false, false, "SECRET-PASSWORD"},
                          Case{"another program copies", true, false, "copied meanwhile"},
                          Case{"a copy on purpose", false, true, "copied on purpose"}}) {
        SCOPED_TRACE(c.name);
        const Target target(x_, Toolkit::Qt, dir_.path());
        ASSERT_TRUE(target.ready());
        copy_text("SECRET-PASSWORD");
        X11TextOutput out(ClipboardBounds{.restore_at_most = 3s});

        // Stopped until the end: it never fetches.
        ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
        ASSERT_TRUE(out.paste_text("never fetched", true));
        EXPECT_EQ(clipboard(), "never fetched");
        if (c.we_copy) {
            // Set on purpose: no restore may throw it away later.
            ASSERT_TRUE(out.set_clipboard_text("copied on purpose"));
            EXPECT_FALSE(out.restore_pending());
            EXPECT_EQ(clipboard(), c.expected);
        } else if (c.somebody_copies) {
            test::BackgroundProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i",
                                           write_file("meanwhile.txt", "copied meanwhile").string()});
            ASSERT_TRUE(wait_clipboard("copied meanwhile"));
            EXPECT_TRUE(test::wait_until([&] { return !out.restore_pending(); }, kWait));
            EXPECT_EQ(clipboard(), "copied meanwhile");
        } else {
            EXPECT_TRUE(test::wait_until([&] { return !out.restore_pending(); }, kWait));
            EXPECT_EQ(clipboard(), c.expected);
        }
        ::kill(target.pid(), SIGCONT);
    }
}

// What real content needs: a full-screen 4K screenshot offered as PNG and as raw
// bitmap at once, and an owner that takes 5 s to answer on a loaded machine. With
// the program's own bounds all of it comes back byte-exact and nobody is told
// anything.
TEST_F(ClipboardX11, AScreenshotIn4KAndASlowOwnerComeBackWithTheDefaultBounds) {
    const std::string png = "\x89PNG\r\n\x1a\n" + noise(3840u * 2160u * 3u, 1);
    const std::string bmp = "BM" + noise(3840u * 2160u * 4u + 54u, 2);
    struct Case {
        const char* name;
        std::vector<std::string> owner_args;
        std::vector<std::pair<std::string, const std::string*>> expected;  // target, bytes
    };
    const std::string text = "what the owner said after a while";
    const std::vector<Case> cases = {
        {"4K screenshot",
         {"image/png=" + write_file("shot.png", png).string(), "image/bmp=" + write_file("shot.bmp", bmp).string()},
         {{"image/png", &png}, {"image/bmp", &bmp}}},
        {"owner answers after 5 s",
         {"--stall-ms", "5000", "UTF8_STRING=" + write_file("slow.txt", text).string()},
         {{"UTF8_STRING", &text}}},
    };
    const Target target(x_, Toolkit::Qt, dir_.path());
    ASSERT_TRUE(target.ready());
    std::string pasted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        own_with(c.owner_args);
        int told = 0;
        X11TextOutput out;
        out.on_clipboard_lost([&](const std::string&, const std::string&) { ++told; });
        ASSERT_TRUE(out.paste_text("caption ", true));
        pasted += "caption ";
        EXPECT_TRUE(target.wait_text(pasted)) << target.text();
        ASSERT_TRUE(test::wait_until([&] { return !out.restore_pending(); }, kWait));
        for (const auto& [type, bytes] : c.expected) {
            const std::string got = clipboard(type);
            EXPECT_TRUE(got == *bytes) << type << ": " << got.size() << " bytes, " << bytes->size() << " expected";
        }
        EXPECT_EQ(told, 0);
        owner_.stop();
    }
}

// Content beyond the bounds (tightened here) is not kept, and the user is told
// once, also when a second dictation follows; what does fit still comes back.
TEST_F(ClipboardX11, ContentBeyondTheBoundsIsToldOnceAndWhatFitsComesBack) {
    const ClipboardBounds tight{.save_idle = 2s, .save_budget = 1024 * 1024};
    struct Case {
        const char* name;
        std::vector<std::string> owner_args;
        int told;
        const char* text_after;  // the clipboard's text once the restore is done
    };
    const std::string caption = write_file("caption.txt", "caption of the picture").string();
    const std::vector<Case> cases = {
        {"image over the budget, its caption fits",
         {"UTF8_STRING=" + caption, "image/png=" + write_file("big.png", noise(2u << 20, 3)).string()},
         1,
         "caption of the picture"},
        // Nothing was kept: the second paste saves the first dictation instead.
        {"owner answers after the idle bound",
         {"--stall-ms", "6000", "UTF8_STRING=" + caption},
         1,
         "first "},
        {"image and caption within the budget",
         {"UTF8_STRING=" + caption, "image/png=" + write_file("small.png", noise(300u << 10, 4)).string()},
         0,
         "caption of the picture"},
    };
    const Target target(x_, Toolkit::Qt, dir_.path());
    ASSERT_TRUE(target.ready());
    std::string pasted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        own_with(c.owner_args);
        std::vector<std::string> told;
        X11TextOutput out(tight);
        out.on_clipboard_lost([&](const std::string& title, const std::string& message) {
            told.push_back(title + ": " + message);
        });
        ASSERT_TRUE(out.paste_text("first ", true));
        ASSERT_TRUE(out.paste_text("second", true));
        pasted += "first second";
        EXPECT_TRUE(target.wait_text(pasted)) << target.text();
        ASSERT_TRUE(test::wait_until([&] { return !out.restore_pending(); }, kWait));
        EXPECT_EQ(static_cast<int>(told.size()), c.told);
        for (const std::string& t : told) EXPECT_EQ(t, std::string(kClipboardLostTitle) + ": " + kClipboardLostMessage);
        EXPECT_EQ(clipboard(), c.text_after);
        owner_.stop();
    }
}

// An owner whose INCR transfer never ends: reading stops at the byte budget (a
// text, fast chunks) or at the deadline (small chunks that never reach it), the
// paste goes ahead, and the owner is asked for nothing more.
TEST_F(ClipboardX11, AnEndlessTransferIsCutAtTheBudgetOrTheDeadline) {
    struct Case {
        const char* name;
        const char* target;
        std::size_t chunk;
        ClipboardBounds bounds;
    };
    const std::vector<Case> cases = {
        {"text at the byte budget", "text/plain", 256u << 10,
         ClipboardBounds{.save_idle = 10s, .save_timeout = 120s, .save_budget = 4u << 20}},
        {"image at the deadline", "image/png", 512,
         ClipboardBounds{.save_idle = 10s, .save_timeout = 2s, .save_budget = std::size_t{1} << 40}},
    };
    const Target target(x_, Toolkit::Qt, dir_.path());
    ASSERT_TRUE(target.ready());
    std::string pasted;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path taken = dir_.path() / ("taken-" + std::to_string(++n));
        own_with({"--endless", c.target, "--chunk", std::to_string(c.chunk), "--taken", taken.string()});
        int told = 0;
        X11TextOutput out(c.bounds);
        out.on_clipboard_lost([&](const std::string&, const std::string&) { ++told; });
        // Not a time limit on the paste: a reader that never stops never returns.
        auto paste = std::async(std::launch::async, [&] { return out.paste_text("after the flood", true); });
        ASSERT_EQ(paste.wait_for(120s), std::future_status::ready) << "still reading";
        ASSERT_TRUE(paste.get());
        pasted += "after the flood";
        // The owner has counted every chunk we took before we took the clipboard.
        ASSERT_TRUE(owner_.wait_for_line("CLEARED", kWait));
        const std::string bytes = test::read_text(taken);
        EXPECT_LE(std::stoull(bytes.empty() ? "0" : bytes), c.bounds.save_budget) << bytes;
        // Nor did we take any after that, while the target fetched the text.
        EXPECT_TRUE(target.wait_text(pasted)) << target.text();
        EXPECT_EQ(test::read_text(taken), bytes);
        EXPECT_EQ(told, 1);
        owner_.stop();
    }
}

// The end of the program with a clipboard manager: what we own (the user's
// restored content, the dictation without restoring, a restore still pending)
// stays on the clipboard after we are gone. The manager is the test peer's: the
// one Debian has that owns CLIPBOARD_MANAGER (xfce4-clipman 1.6) never answers
// SAVE_TARGETS under Xvfb (GTK's own gtk_clipboard_store waits it out too), and
// its history brings back texts it happened to read, which would hide the fault.
class HandOverX11 : public ClipboardX11 {
protected:
    void SetUp() override {
        ClipboardX11::SetUp();
        if (HasFatalFailure()) return;
        manager_ = test::ChildProcess({SOTTO_BINARY_DIR "/tests/sotto-clipboard-owner", "--manager"}, {.own_group = true});
        ASSERT_TRUE(manager_.wait_for_line("OWNED", kWait)) << manager_.err();
    }

    test::ChildProcess manager_;
};

TEST_F(HandOverX11, WhatWeOwnStaysOnTheClipboardAfterWeAreGone) {
    const std::string png = "\x89PNG\r\n\x1a\n" + noise(600u << 10, 5);
    struct Case {
        const char* name;
        bool restore;
        bool target_fetches;  // else it is stopped until we are gone
        std::vector<std::string> owner_args;
        std::string type;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"restored text", true, true, {"UTF8_STRING=" + write_file("p.txt", "SECRET-PASSWORD").string()},
         "UTF8_STRING", "SECRET-PASSWORD"},
        {"restore pending at the end", true, false,
         {"UTF8_STRING=" + write_file("p.txt", "SECRET-PASSWORD").string()}, "UTF8_STRING", "SECRET-PASSWORD"},
        {"dictation without restoring", false, true,
         {"UTF8_STRING=" + write_file("p.txt", "SECRET-PASSWORD").string()}, "UTF8_STRING", "the dictation"},
        {"restored image", true, true, {"image/png=" + write_file("p.png", png).string()}, "image/png", png},
    };
    std::string pasted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Target target(x_, Toolkit::Qt, dir_.path());
        ASSERT_TRUE(target.ready());
        own_with(c.owner_args);
        std::optional<X11TextOutput> out(std::in_place);
        if (!c.target_fetches) {
            ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
        }
        ASSERT_TRUE(out->paste_text("the dictation", c.restore));
        if (c.target_fetches) {
            EXPECT_TRUE(target.wait_text("the dictation")) << target.text();
            EXPECT_TRUE(test::wait_until([&] { return !out->restore_pending(); }, kWait));
        } else {
            EXPECT_TRUE(out->restore_pending());
        }
        owner_.stop();
        out.reset();
        const std::string got = clipboard(c.type);
        EXPECT_TRUE(got == c.expected) << got.size() << " bytes: " << got.substr(0, 40);
        ::kill(target.pid(), SIGCONT);
    }
}

}  // namespace
}  // namespace sotto::output
