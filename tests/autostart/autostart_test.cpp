// The autostart entry: written for awkward executable paths, checked by
// desktop-file-validate and started the way a session does (GLib).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "autostart/desktop_entry.hpp"
#include "autostart/platform/linux_autostart.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

// desktop-file-validate's verdict: empty when the entry is valid.
std::string validation_problems(const std::filesystem::path& entry) {
    // A zero exit is not enough: the tool can print hints and still succeed, so anything on its
    // standard output counts as a problem too.
    const ProcessResult r = run_process({"/usr/bin/desktop-file-validate", entry.string()}, 30s);
    if (r.exit_code == 0 && r.out.empty()) return {};
    return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

// Starts the entry as a session would; empty on success, else GLib's message.
std::string launch(const std::filesystem::path& entry) {
    // The caller owns the returned object, so each path after the null check must reach the unref
    // below.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "GLib does not accept the entry";
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    std::string message;
    // The text is copied into the string here because g_error_free releases the original.
    if (!ok) message = error != nullptr ? error->message : "launch failed";
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);
    return message;
}

// The kernel resolves this link for the calling process, so a copied binary reports the path of
// the copy, which the move test relies on.
std::string exe_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Each name is a single folder name holding characters special to the shell, to Exec quoting or to
// the escaping of entry values. "%f" and "%u" would be taken as field codes if the percent sign
// were not doubled.
const std::vector<std::string> kAwkwardNames = {
    "plain",      "with blank",          "double\"quote",   "single'quote", "dollar$HOME", "back\\slash",
    "back`tick`", "amp&ersand <lt> >gt", "semi;colon|pipe", "中文 目录",    "line\nfeed",  "per%cent %f %u",
};

TEST(DesktopEntry, AwkwardExecutablePathsStartTheRightProgram) {
    TempDir dir;
    // The marker sits outside the awkward folder, so the script below can name it in plain double
    // quotes.
    const auto marker = dir.path() / "started";
    for (const std::string& name : kAwkwardNames) {
        SCOPED_TRACE(name);
        const auto folder = dir.path() / name;
        std::filesystem::create_directories(folder);
        const auto program = folder / "sotto";
        // Written whole, then renamed: the file appears with its content.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > \"" << marker.string() << ".tmp\"\nmv \""
                               << marker.string() << ".tmp\" \"" << marker.string() << "\"\n";
        // A newly written file has no execute bit, and the script could not be launched without
        // it.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        const auto entry = dir.path() / "com.sotto.quietype.desktop";
        std::ofstream(entry, std::ios::trunc) << autostart::desktop_entry_text(program.string());
        EXPECT_EQ(validation_problems(entry), "");

        // GLib looks for the program before it expands "%%", so it refuses any path
        // with a percent sign; the entry itself is valid (desktop-file-validate accepts it).
        if (name.find('%') != std::string::npos) continue;
        // A marker left by the previous name would satisfy the wait at once and hide a failed
        // start.
        std::filesystem::remove(marker);
        ASSERT_EQ(launch(entry), "");
        // Launching returns without waiting for the program to finish, so the marker has to be
        // polled for.
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }, 15s));
        // The script wrote its own $0 without a trailing newline, so equality shows that the path
        // survived quoting, escaping and GLib's parsing byte for byte.
        EXPECT_EQ(read_text(marker), program.string());
    }
}

TEST(DesktopEntry, ExecQuotingFollowsTheDesktopEntrySpecification) {
    EXPECT_EQ(autostart::quote_exec_argument("/usr/bin/sotto"), "\"/usr/bin/sotto\"");
    // Quoting puts a backslash before the double quote, dollar, backtick and backslash, and
    // doubles the percent sign. The blank needs only the surrounding quotes.
    EXPECT_EQ(autostart::quote_exec_argument("/a b/\"$`\\%"), "\"/a b/\\\"\\$\\`\\\\%%\"");
    // This is the second layer, applied to the value as a whole. Under the specification the two
    // nest: one backslash in a path becomes two by quoting and four by escaping.
    EXPECT_EQ(autostart::escape_string_value("a\\b\nc\td\re"), "a\\\\b\\nc\\td\\re");
    EXPECT_EQ(autostart::entry_file_name(), "com.sotto.quietype.desktop");
    const std::string text = autostart::desktop_entry_text("/opt/sotto/sotto");
    EXPECT_EQ(text.substr(0, 16), "[Desktop Entry]\n");
    // The newlines on both sides make this match a complete line, not part of a longer one.
    EXPECT_NE(text.find("\nExec=\"/opt/sotto/sotto\"\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

class Autostart : public ::testing::Test {
protected:
    // The expected location is built by hand, so the tests do not depend on
    // autostart::entry_path() to check itself.
    std::filesystem::path entry() const { return home.root() / "autostart" / "com.sotto.quietype.desktop"; }
    IsolatedConfigHome home;
};

TEST_F(Autostart, EnableWritesAWorldReadableEntryForThisProgramOnceAndDisableRemovesIt) {
    autostart::XdgAutostart autostart;
    // Under this mask a plainly created file would end up as 0600, so the 0644 checked below has
    // to be set explicitly. The mask belongs to the whole process and is put back afterwards.
    const mode_t old_mask = umask(077);
    ASSERT_TRUE(autostart.set_enabled(true));
    ASSERT_TRUE(autostart.set_enabled(true));
    umask(old_mask);

    EXPECT_EQ(read_text(entry()), autostart::desktop_entry_text(exe_path()));
    EXPECT_EQ(validation_problems(entry()), "");
    struct stat st {};
    ASSERT_EQ(stat(entry().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(entry().parent_path())) {
        files.push_back(e.path().filename().string());
    }
    // Enabling twice must leave exactly one file: no duplicate and no temporary file beside it.
    EXPECT_EQ(files, (std::vector<std::string>{"com.sotto.quietype.desktop"}));

    ASSERT_TRUE(autostart.set_enabled(false));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_TRUE(autostart.set_enabled(false)) << "a missing entry is success";
}

TEST_F(Autostart, DisableWithoutAFolderSucceedsAndCreatesIt) {
    // Without this precondition the last check would prove nothing about disable().
    ASSERT_FALSE(std::filesystem::exists(entry().parent_path()));
    EXPECT_TRUE(autostart::disable());
    EXPECT_TRUE(std::filesystem::is_directory(entry().parent_path()));
}

TEST_F(Autostart, HomeIsTheFallbackAndNoHomeIsAnError) {
    {
        // A relative value counts as unset under the XDG rules, so the path falls back to .config
        // below HOME. The inner scope ends this override before the next one begins.
        ScopedEnv xdg("XDG_CONFIG_HOME", "not/absolute");
        auto path = autostart::entry_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, home.root() / ".config" / "autostart" / "com.sotto.quietype.desktop");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    const Status enabled = autostart::enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().full(), "Failed to locate home directory");
}

TEST_F(Autostart, FileSystemFailuresAreReportedWithThePath) {
    // A regular file in the way makes creating the folder fail whatever rights the user running
    // the test has.
    std::ofstream(home.root() / "autostart") << "a file where the folder belongs";
    Status enabled = autostart::enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().message(), "Failed to create autostart directory");
    // With the obstacle gone, the next call gets past the folder step and reaches the write.
    std::filesystem::remove(home.root() / "autostart");

    // The child folder matters: an empty directory could be deleted by a plain remove, so
    // disable() would have nothing to report.
    std::filesystem::create_directories(entry() / "occupied");  // a folder where the entry belongs
    enabled = autostart::enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().message(), "Failed to write autostart entry: " + entry().string());
    const Status disabled = autostart::disable();
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().message(), "Failed to remove autostart entry: " + entry().string());
}

// The program moved to an awkward folder and enabled from there: the session
// starts it from its new place.
TEST_F(Autostart, EnablingAfterAMoveStartsTheProgramFromItsNewPlace) {
    TempDir dir;
    const auto folder = dir.path() / "My \"Apps\" $x\\y 中文";
    std::filesystem::create_directories(folder);
    const auto moved = folder / "test_autostart";
    std::filesystem::copy_file(exe_path(), moved);
    std::filesystem::permissions(moved, std::filesystem::perms::owner_all);
    // The entry now names the old binary, so the child has to replace an existing entry, not just
    // create one.
    ASSERT_TRUE(autostart::enable());  // from the old place first

    // The filter keeps the child to the one helper test, the second variable lets it run although
    // it is disabled, and the third selects its role.
    const std::map<std::string, std::string> as_child = {{"GTEST_FILTER", "AutostartChild.*"},
                                                         {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"},
                                                         {"SOTTO_AUTOSTART_CHILD", "enable"}};
    const ProcessResult child = run_process({moved.string()}, 60s, {.env = as_child});
    ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
    // Exit code 0 alone would also come from a skipped test; the rewritten entry shows that the
    // child really enabled itself.
    EXPECT_EQ(read_text(entry()), autostart::desktop_entry_text(moved.string()));
    EXPECT_EQ(validation_problems(entry()), "");

    const auto marker = dir.path() / "started";
    // The launched program inherits this process's environment, so the settings go here instead of
    // into a map. Without the filter the copy would run the whole suite, this test included.
    ScopedEnv filter("GTEST_FILTER", "AutostartChild.*");
    ScopedEnv disabled("GTEST_ALSO_RUN_DISABLED_TESTS", "1");
    ScopedEnv role("SOTTO_AUTOSTART_CHILD", "mark:" + marker.string());
    ASSERT_EQ(launch(entry()), "");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }, 30s));
    EXPECT_EQ(read_text(marker), moved.string());
}

// Runs only inside the child processes of the test above (disabled otherwise).
TEST(AutostartChild, DISABLED_Act) {
    const char* role = std::getenv("SOTTO_AUTOSTART_CHILD");
    // Covers a run that enables disabled tests by hand without giving a role.
    if (role == nullptr) GTEST_SKIP() << "only as a child";
    const std::string r = role;
    if (r == "enable") {
        ASSERT_TRUE(autostart::enable());
    } else if (r.rfind("mark:", 0) == 0) {
        const std::filesystem::path marker = r.substr(5);
        // The parent polls for the marker's existence, so it is written under another name and
        // renamed once complete. The temporary stream closes at the end of this statement, before
        // the rename.
        std::ofstream(marker.string() + ".tmp") << exe_path();
        std::filesystem::rename(marker.string() + ".tmp", marker);
    }
}

}  // namespace
}  // namespace sotto::test
