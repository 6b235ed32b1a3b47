/*
 * Exercises write_file_atomic on real temporary folders, and the UTF-8 helpers on short byte
 * strings. The write tests judge a save from outside, by the content, the permission bits and the
 * names left in the folder. Together they fix that new content replaces the old as a whole, that
 * links are followed to the real file, and that a failure carries the OS error under the caller's
 * message. Tests that change the umask, the file size limit or a signal's handling put them back
 * before they check the result.
 */
#include "common/fs.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

TEST(Fs, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
    sotto::test::TempDir dir;
    const auto path = dir.path() / "data.json";
    // The first text is the longer one, so an overwrite in place that did not cut the file would
    // leave its tail behind "second".
    ASSERT_TRUE(sotto::write_file_atomic(path, "first version, longer", "Failed to write"));
    ASSERT_TRUE(sotto::write_file_atomic(path, "second", "Failed to write"));
    EXPECT_EQ(sotto::test::read_text(path), "second");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    // The iterator skips "." and "..", so one entry means data.json alone.
    EXPECT_EQ(entries, 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // No mode is passed here, so this is the default one: read and write for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files in `dir` other than `keep` (the temporary files a write may leave behind).
std::vector<std::string> other_entries(const std::filesystem::path& dir, const std::filesystem::path& keep) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // Whole paths are compared, so `keep` has to be built from the same `dir` text that the
        // iterator puts in front of each name.
        if (e.path() != keep) out.push_back(e.path().filename().string());
    }
    return out;
}

// A write that fails at each step (creating the temporary file, writing it, the
// final rename) reports the step's OS error and leaves the old content and no
// temporary file behind. The process runs as root on the test machines, so the
// failures come from things permissions cannot lift: a missing folder, the file
// size limit, a folder in the target's place.
TEST(Fs, FailedWriteKeepsOldFileAndLeavesNoTemporaries) {
    struct Case {
        const char* name;
        bool missing_folder;    // the target's folder does not exist
        bool size_limit;        // writes beyond a few bytes fail (RLIMIT_FSIZE)
        bool folder_at_target;  // the target is a non-empty folder: the rename fails
        const char* cause;
    };
    const Case cases[] = {
        {"missing folder", true, false, false, "No such file or directory"},
        {"write fails", false, true, false, "File too large"},
        {"rename fails", false, false, true, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sotto::test::TempDir dir;
        // In the missing-folder case the later check for an empty listing also shows that the
        // write did not create "sub".
        const auto folder = c.missing_folder ? dir.path() / "sub" : dir.path();
        const auto path = folder / "data.json";
        if (c.folder_at_target) {
            std::filesystem::create_directories(path / "inner");
        } else if (!c.missing_folder) {
            ASSERT_TRUE(sotto::write_file_atomic(path, "old", "Failed to write"));
        }
        rlimit saved{};
        if (c.size_limit) {
            // A write past this limit raises SIGXFSZ, which ends the process by default. With the
            // signal ignored, the write fails with "File too large" instead.
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            ::signal(SIGXFSZ, SIG_IGN);
            // Just the soft limit is lowered. The hard limit stays, so the old value can be set
            // again without special rights. The old content was written before this, and the new
            // text of 34 bytes is well past 8.
            rlimit small = saved;
            small.rlim_cur = 8;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const auto st = sotto::write_file_atomic(path, "new content, longer than the limit", "Failed to write file");
        // The limit goes back before the first assertion, because a failed ASSERT leaves the
        // function and later tests would run under the cap.
        if (c.size_limit) {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::signal(SIGXFSZ, SIG_DFL);
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().full(), std::string("Failed to write file: ") + c.cause);
        if (c.folder_at_target) {
            EXPECT_TRUE(std::filesystem::is_directory(path / "inner"));
        } else if (!c.missing_folder) {
            EXPECT_EQ(sotto::test::read_text(path), "old");
        }
        EXPECT_THAT(other_entries(dir.path(), path), ::testing::IsEmpty());
    }
}

// A set makes the comparison independent of the order in which the folder lists its entries.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Follows links and writes in place. The stream is a temporary, so the text is flushed and the
// file closed when the statement ends.
void write_plain(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Sets a file's modification time `age` into the past.
void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(age.count());
    // utimensat takes the access time first and the modification time second; both get the same
    // past moment.
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Dotfile managers keep configuration files as links into their own folder.
TEST(Fs, AtomicWriteThroughALinkReplacesTheTargetAndKeepsTheLink) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link (in "home") -> target text
        std::string target;                                      // the file that must get the content
    };
    const std::vector<Case> cases = {
        {"relative link", {{"data.json", "../dotfiles/data.json"}}, "dotfiles/data.json"},
        {"absolute link", {{"data.json", "@/dotfiles/data.json"}}, "dotfiles/data.json"},
        {"chain of links",
         {{"data.json", "middle.json"}, {"middle.json", "../dotfiles/data.json"}},
         "dotfiles/data.json"},
        {"link to a missing file", {{"data.json", "../dotfiles/new.json"}}, "dotfiles/new.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sotto::test::TempDir root;
        std::filesystem::create_directories(root.path() / "home");
        std::filesystem::create_directories(root.path() / "dotfiles");
        write_plain(root.path() / "dotfiles/data.json", "old");
        for (const auto& [link, to] : c.links) {
            // A leading @ stands for this case's temporary root, which is known only at run time:
            // "@/dotfiles/data.json" becomes the root followed by "/dotfiles/data.json". Other
            // texts go into the link unchanged, and a relative one is resolved from "home", where
            // the link lies.
            const std::string text = to[0] == '@' ? root.path().string() + to.substr(1) : to;
            std::filesystem::create_symlink(text, root.path() / "home" / link);
        }
        const auto path = root.path() / "home/data.json";
        ASSERT_TRUE(sotto::write_file_atomic(path, "new", "Failed to write"));
        // The second write finds what the first one left. Had the first replaced the link by a
        // plain file, this one would land in "home". In the missing-file case it now meets an
        // existing target.
        ASSERT_TRUE(sotto::write_file_atomic(path, "newer", "Failed to write"));

        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(sotto::test::read_text(root.path() / c.target), "newer");
        EXPECT_EQ(sotto::test::read_text(path), "newer");
        std::set<std::string> home_names;
        for (const auto& [link, to] : c.links) home_names.insert(link);
        EXPECT_EQ(names_in(root.path() / "home"), home_names) << "no temporary file beside the link";
        const auto dotfiles = names_in(root.path() / "dotfiles");
        // Temporary files have names that start with a dot, so such a name beside the target would
        // be a leftover.
        EXPECT_TRUE(std::none_of(dotfiles.begin(), dotfiles.end(), [](const std::string& n) { return n[0] == '.'; }));
    }
}

TEST(Fs, AtomicWriteFollowsAtMostFortyLinks) {
    sotto::test::TempDir dir;
    // The two links point at each other, so following them never reaches a file. The write has to
    // give up and report it.
    std::filesystem::create_symlink("b", dir.path() / "a");
    std::filesystem::create_symlink("a", dir.path() / "b");
    auto st = sotto::write_file_atomic(dir.path() / "a", "x", "Failed to write");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full(), "Failed to write: Too many levels of symbolic links");
}

TEST(Fs, AtomicWriteRemovesOnlyTheTemporaryFilesOfInterruptedSaves) {
    sotto::test::TempDir dir;
    const auto path = dir.path() / "data.json";
    write_plain(path, "old");
    const auto abandoned = dir.path() / ".data.json.tmp.4242.0";  // a save that crashed an hour ago
    const auto in_use = dir.path() / ".data.json.tmp.4243.0";     // a save still writing (it holds the lock)
    const auto just_made = dir.path() / ".data.json.tmp.4244.0";  // created a moment ago, not locked yet
    const auto other = dir.path() / ".other.json.tmp.4245.0";     // another file's save
    for (const auto& p : {abandoned, in_use, just_made, other}) write_plain(p, "partial");
    // Ageing comes after the writing, since a write would set the modification time to now again.
    // The file just_made is left out and stays fresh.
    for (const auto& p : {abandoned, in_use, other}) age_file(p, std::chrono::hours(1));
    const int held = ::open(in_use.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to one opening of the file, so the write below conflicts with it when
    // it opens the file itself, even within this same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(sotto::write_file_atomic(path, "new", "Failed to write"));
    ::close(held);
    // Each survivor differs from the abandoned file in one respect: in_use is locked, just_made is
    // recent, and other belongs to a different target.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"data.json", in_use.filename().string(),
                                                           just_made.filename().string(), other.filename().string()}));
    EXPECT_EQ(sotto::test::read_text(path), "new");
}

TEST(Fs, AtomicWriteCreatesWithTheModeGivenLessTheUmask) {
    struct Case {
        mode_t mode;
        mode_t umask;
        unsigned expected;
    };
    // The umask clears bits from the mode asked for: 0666 less 022 is 0644, while 0600 has none of
    // the bits in 022 and stays as it is.
    const Case cases[] = {{0600, 022, 0600}, {0666, 022, 0644}, {0666, 077, 0600}, {0666, 002, 0664}};
    for (const Case& c : cases) {
        sotto::test::TempDir dir;
        // The umask belongs to the whole process, so it is changed just around the write and
        // restored before an assertion can leave the test.
        const mode_t old = ::umask(c.umask);
        auto st = sotto::write_file_atomic(dir.path() / "out.txt", "x", "Failed to write", c.mode);
        ::umask(old);
        ASSERT_TRUE(st);
        struct stat info {};
        ASSERT_EQ(::stat((dir.path() / "out.txt").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.expected) << std::oct << c.mode << " umask " << c.umask;
    }
}

TEST(Fs, Utf8ValidationAndLossyConversion) {
    EXPECT_TRUE(sotto::is_valid_utf8("abc 邮箱 🎙️"));
    EXPECT_FALSE(sotto::is_valid_utf8("ab\xff"));
    EXPECT_FALSE(sotto::is_valid_utf8("\xe9\x82"));  // truncated
    EXPECT_FALSE(sotto::is_valid_utf8("\xc0\xaf"));  // overlong
    // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay.
    EXPECT_EQ(sotto::to_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
