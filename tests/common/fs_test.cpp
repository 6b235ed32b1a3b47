#include "common/fs.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

TEST(Fs, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
    sotto::test::TempDir dir;
    const auto path = dir.path() / "data.json";
    ASSERT_TRUE(sotto::write_file_atomic(path, "first version, longer", "Failed to write"));
    ASSERT_TRUE(sotto::write_file_atomic(path, "second", "Failed to write"));
    EXPECT_EQ(sotto::test::read_text(path), "second");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files in `dir` other than `keep` (the temporary files a write may leave behind).
std::vector<std::string> other_entries(const std::filesystem::path& dir, const std::filesystem::path& keep) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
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
        const auto folder = c.missing_folder ? dir.path() / "sub" : dir.path();
        const auto path = folder / "data.json";
        if (c.folder_at_target) {
            std::filesystem::create_directories(path / "inner");
        } else if (!c.missing_folder) {
            ASSERT_TRUE(sotto::write_file_atomic(path, "old", "Failed to write"));
        }
        rlimit saved{};
        if (c.size_limit) {
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            small.rlim_cur = 8;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const auto st = sotto::write_file_atomic(path, "new content, longer than the limit", "Failed to write file");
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

TEST(Fs, Utf8ValidationAndLossyConversion) {
    EXPECT_TRUE(sotto::is_valid_utf8("abc 邮箱 🎙️"));
    EXPECT_FALSE(sotto::is_valid_utf8("ab\xff"));
    EXPECT_FALSE(sotto::is_valid_utf8("\xe9\x82"));  // truncated
    EXPECT_FALSE(sotto::is_valid_utf8("\xc0\xaf"));  // overlong
    EXPECT_EQ(sotto::to_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
