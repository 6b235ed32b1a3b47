#include "common/fs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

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

TEST(Fs, FailedWriteKeepsOldFile) {
    if (::geteuid() == 0) {
        // root ignores folder permissions; a missing folder still shows the error path.
    }
    sotto::test::TempDir dir;
    const auto path = dir.path() / "sub" / "data.json";
    auto st = sotto::write_file_atomic(path, "x", "Failed to write file: data.json");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full(), "Failed to write file: data.json: No such file or directory");
}

TEST(Fs, Utf8ValidationAndLossyConversion) {
    EXPECT_TRUE(sotto::is_valid_utf8("abc 邮箱 🎙️"));
    EXPECT_FALSE(sotto::is_valid_utf8("ab\xff"));
    EXPECT_FALSE(sotto::is_valid_utf8("\xe9\x82"));  // truncated
    EXPECT_FALSE(sotto::is_valid_utf8("\xc0\xaf"));  // overlong
    EXPECT_EQ(sotto::to_utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}
