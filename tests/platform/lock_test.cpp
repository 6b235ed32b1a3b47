// The single-instance lock file against real processes and a real file system.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform/linux_lock.hpp"
#include "support/test_support.hpp"

namespace sotto::platform {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;

// Replaces the whole content. In this namespace the name hides the system call, which is therefore
// written ::write below.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A child process that waits until it is killed; named `name` (the kernel's comm).
class Sleeper {
public:
    explicit Sleeper(const char* name) {
        int ready[2];
        // On failure pid_ stays -1, which the destructor recognizes.
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Set before the parent is told to go on; otherwise a check could still see the name
            // inherited from the test binary.
            prctl(PR_SET_NAME, name);
            close(ready[0]);
            (void)::write(ready[1], "x", 1);
            // pause() returns after a handled signal, so it is repeated until SIGKILL arrives.
            for (;;) pause();
        }
        // With the parent's copy closed, the read below ends even if the child dies before writing
        // its byte.
        close(ready[1]);
        char c;
        (void)::read(ready[0], &c, 1);
        close(ready[0]);
    }
    ~Sleeper() {
        // The guard matters: kill() with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The identifier of a process that has ended and been reaped.
pid_t dead_pid() {
    // The child is reaped before its identifier is returned, because a zombie still counts as
    // existing for kill(pid, 0).
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(LockPath, RuntimeFolderThenCacheFolderThenTmp) {
    {
        ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(lock_file_path(), "/run/user/1000/sotto.lock");
    }
    // Stays in force to the end of the test, while the settings in inner blocks are undone at each
    // closing brace.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    {
        ScopedEnv c("XDG_CACHE_HOME", "/c");
        EXPECT_EQ(lock_file_path(), "/c/sotto.lock");
    }
    {
        // The XDG rules say to ignore a relative path, so the choice falls through to .cache under
        // HOME.
        ScopedEnv c("XDG_CACHE_HOME", "relative");
        ScopedEnv h("HOME", "/home/u");
        EXPECT_EQ(lock_file_path(), "/home/u/.cache/sotto.lock");
    }
    ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
    // With all three variables unset, /tmp is the last resort.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(lock_file_path(), "/tmp/sotto.lock");
}

TEST(Lock, AFreshLockHoldsOurIdentifierWithMode0600AndIsRemovedOnCleanup) {
    TempDir dir;
    // Two folder levels are missing, so acquiring the lock has to create both.
    const auto path = dir.path() / "cache" / "missing" / "sotto.lock";  // a cache folder not made yet
    // With an empty mask, the 0600 checked below must come from acquire_lock() and not from the
    // user's umask. The mask is process-wide, so it is restored right after the call.
    const mode_t old_mask = umask(0);
    const LockResult result = acquire_lock(path, getpid());
    umask(old_mask);
    ASSERT_EQ(result.outcome, LockOutcome::Acquired) << (result.error ? result.error->full() : "");
    EXPECT_EQ(read_text(path), std::to_string(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 07777 drops the file type bits and keeps the permission bits together with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    remove_lock(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    remove_lock(path);  // a missing file is no error
}

TEST(Lock, StaleContentIsReplacedSilently) {
    // Must outlive the loop, since its case depends on a process that is alive but has another
    // name.
    Sleeper unrelated("sleep");
    // None of these names a running instance. The numbers near the 32-bit limit need care:
    // 4294967295 still fits an unsigned 32-bit value but becomes -1 as a pid_t, while 99999999999
    // does not fit at all.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "not a number"},
        {"", "empty (a start that ended before writing)"},
        {std::to_string(dead_pid()), "a process that has ended"},
        {std::to_string(unrelated.pid()) + "\n", "a live process of another program"},
        {std::to_string(getpid()), "our own identifier, left by an earlier process"},
        {"0", "0 would address our process group"},
        {"4294967295", "would be -1: every process"},
        {"99999999999", "beyond 32 bits"},
    };
    for (const auto& [content, why] : cases) {
        SCOPED_TRACE(why);
        // A new folder per case, so that no case inherits the valid lock written by the one
        // before.
        TempDir dir;
        const auto path = dir.path() / "sotto.lock";
        write(path, content);
        const LockResult result = acquire_lock(path, getpid());
        EXPECT_EQ(result.outcome, LockOutcome::Acquired);
        EXPECT_EQ(read_text(path), std::to_string(getpid()));
    }
}

TEST(Lock, ALiveInstanceOrAnUnreadableFileKeepsTheLock) {
    // Only the kernel's process name makes this child count as an instance; it never runs the
    // program.
    Sleeper other("sotto");
    EXPECT_TRUE(is_sotto_process_alive(static_cast<std::uint32_t>(other.pid())));
    EXPECT_FALSE(is_sotto_process_alive(static_cast<std::uint32_t>(dead_pid())));
    EXPECT_FALSE(is_sotto_process_alive(static_cast<std::uint32_t>(getpid())));  // the test binary is not sotto

    TempDir dir;
    const auto path = dir.path() / "sotto.lock";
    // Surrounding white space must not make a live owner look stale, and the refused start must
    // leave the content byte for byte as it was.
    write(path, " " + std::to_string(other.pid()) + "\n");
    EXPECT_EQ(acquire_lock(path, getpid()).outcome, LockOutcome::OtherInstance);
    EXPECT_EQ(read_text(path), " " + std::to_string(other.pid()) + "\n");

    const auto unreadable = dir.path() / "dir.lock";
    // A folder in place of the file cannot be read as a lock. Since nothing proves the owner dead,
    // it counts as held and is not removed.
    std::filesystem::create_directory(unreadable);
    EXPECT_EQ(acquire_lock(unreadable, getpid()).outcome, LockOutcome::OtherInstance);
    EXPECT_TRUE(std::filesystem::is_directory(unreadable));
}

TEST(Lock, AFolderThatCannotHoldTheFileFails) {
    TempDir dir;
    // A regular file where a folder is needed makes the path fail with "Not a directory", which
    // holds even for root, unlike a permission error.
    write(dir.path() / "file", "");
    const LockResult result = acquire_lock(dir.path() / "file" / "sotto.lock", getpid());
    ASSERT_EQ(result.outcome, LockOutcome::Failed);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->full(),
              "Failed to create lock file " + (dir.path() / "file" / "sotto.lock").string() + ": Not a directory");
}

// A stale lock of another user in a sticky folder (as in /tmp) cannot be removed:
// the start gives up after a bounded number of attempts.
TEST(Lock, AnUndeletableStaleLockEndsWithAClearFailure) {
    TempDir dir;
    const auto shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    // The other user must be able to pass through the outer folder to reach the shared one.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // In a sticky folder anyone may create files, but only the file's owner, the folder's owner or
    // root may delete them.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const auto path = shared / "sotto.lock";
    write(path, "abc");
    // Readable for the other user, so the attempt gets as far as finding the content stale and
    // fails at the removal.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // The group is changed first, because after setuid() the process no longer has the right
        // to do it. Status 3 is kept apart so that the parent can skip instead of fail.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const LockResult result = acquire_lock(path, getpid());
        const std::string text = result.error ? result.error->full() : "";
        (void)::write(out[1], text.data(), text.size());
        // Assertions in the child would not reach the parent's results, so the outcome travels as
        // exit status and the text through the pipe. _exit() also skips destructors, so the
        // child's copy of TempDir does not clean up the folder.
        _exit(result.outcome == LockOutcome::Failed ? 0 : 1);
    }
    // While the parent holds a write end, the read loop below would never see the end of the data.
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot change user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the start did not fail";
    EXPECT_EQ(text, "Failed to replace stale lock file " + path.string() + ": Operation not permitted");
    EXPECT_EQ(read_text(path), "abc");
}

// Many starts at the same moment over a stale lock: exactly one wins.
TEST(Lock, SimultaneousStartsEndWithExactlyOneOwner) {
    constexpr int kStarts = 8;
    // Repeated because a race may go well by luck in a single round.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const auto path = dir.path() / "sotto.lock";
        write(path, std::to_string(dead_pid()));
        // Three pipes set the pace: closing go starts the children together, results carries one
        // letter from each, and closing release lets them exit.
        int go[2], results[2], release[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kStarts; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Contenders recognize a live owner by this name; without it the winner's lock
                // would look stale to the others.
                prctl(PR_SET_NAME, "sotto");
                // Each child drops its own write end, or its read on go would never return.
                close(go[1]);
                close(results[0]);
                close(release[1]);
                char c;
                (void)read(go[0], &c, 1);  // returns when the parent closes its end
                const LockResult r = acquire_lock(path, getpid());
                const char code = r.outcome == LockOutcome::Acquired        ? 'A'
                                  : r.outcome == LockOutcome::OtherInstance ? 'O'
                                                                            : 'F';
                (void)::write(results[1], &code, 1);
                (void)read(release[0], &c, 1);  // the owner stays alive until released
                _exit(0);
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(results[1]);
        close(release[0]);
        // Closed only after every child has been forked, so those already waiting wake at about
        // the same moment.
        close(go[1]);
        std::string codes;
        char buf[16];
        // Ends with eight letters, or earlier if the children have gone without reporting, so a
        // crash shows up as wrong counts below.
        while (codes.size() < kStarts) {
            const ssize_t n = read(results[0], buf, sizeof buf);
            if (n <= 0) break;
            codes.append(buf, static_cast<std::size_t>(n));
        }
        // Read while the children are still held at release, so the owner named in the file is a
        // live process.
        const std::string owner = read_text(path);
        close(release[1]);
        close(results[0]);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 'A'), 1) << codes;
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 'O'), kStarts - 1) << codes;
        // The file must name one of this round's children, not the dead process it held at the
        // start.
        EXPECT_NE(std::find(children.begin(), children.end(), std::atoi(owner.c_str())), children.end()) << owner;
    }
}

}  // namespace
}  // namespace sotto::platform
