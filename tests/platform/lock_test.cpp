// The single-instance lock and its private folder against real processes and a
// real file system.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform/linux_lock.hpp"
#include "platform/platform/linux_private_folder.hpp"
#include "support/test_support.hpp"

namespace sotto::platform {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;

// Replaces the whole content. In this namespace the name hides the system call, which is therefore
// written ::write below.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A child process that takes the lock at `path` under the process name `name`
// and holds it until it is killed (or, with `exit_at_once`, ends right away
// without being reaped: a zombie).
class Holder {
public:
    Holder(const std::filesystem::path& path, const char* name, bool exit_at_once = false) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_NAME, name);
            close(ready[0]);
            const LockResult r = acquire_lock(path, getpid());
            const char code = r.outcome == LockOutcome::Acquired ? 'A' : 'X';
            (void)::write(ready[1], &code, 1);
            if (exit_at_once) _exit(0);
            for (;;) pause();
        }
        close(ready[1]);
        char c = 0;
        acquired_ = ::read(ready[0], &c, 1) == 1 && c == 'A';
        close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool acquired() const { return acquired_; }

private:
    pid_t pid_ = -1;
    bool acquired_ = false;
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

// A folder of ours with mode 0700, as the private folder must be.
class PrivateDir {
public:
    PrivateDir() { chmod(dir_.path().c_str(), 0700); }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path lock() const { return dir_.path() / "sotto.lock"; }

private:
    TempDir dir_;
};

TEST(LockPath, RuntimeFolderThenAPrivateFolderInTheCacheThenOneOfOursInTmp) {
    {
        ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(lock_file_path(), "/run/user/1000/sotto.lock");
    }
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    {
        ScopedEnv c("XDG_CACHE_HOME", "/c");
        EXPECT_EQ(lock_file_path(), "/c/sotto/sotto.lock");
    }
    {
        ScopedEnv c("XDG_CACHE_HOME", "relative");
        ScopedEnv h("HOME", "/home/u");
        EXPECT_EQ(lock_file_path(), "/home/u/.cache/sotto/sotto.lock");
    }
    ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(lock_file_path(), "/tmp/sotto-" + std::to_string(geteuid()) + "/sotto.lock");
}

TEST(Lock, AFreshLockHoldsOurIdentifierWithMode0600InAFolderMadePrivate) {
    TempDir dir;
    const auto folder = dir.path() / "cache" / "missing";  // a cache folder not made yet
    const auto path = folder / "sotto.lock";
    const mode_t old_mask = umask(0);
    LockResult result = acquire_lock(path, getpid());
    umask(old_mask);
    ASSERT_EQ(result.outcome, LockOutcome::Acquired) << (result.error ? result.error->full() : "");
    EXPECT_TRUE(result.lock.held());
    EXPECT_EQ(read_text(path), std::to_string(getpid()));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "cache"), 0700u);

    // The lock is taken on the open file, so even this process cannot take it twice.
    const LockResult again = acquire_lock(path, getpid());
    EXPECT_EQ(again.outcome, LockOutcome::OtherInstance);
    EXPECT_EQ(again.owner, static_cast<std::uint32_t>(getpid()));

    result.lock.remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    result.lock.remove();  // nothing held any more: no error
    EXPECT_EQ(acquire_lock(path, getpid()).outcome, LockOutcome::Acquired);
}

// Whatever a file nobody holds says, the lock is free: the content is replaced whole.
TEST(Lock, AFileNobodyHoldsIsTakenWhateverItSays) {
    PrivateDir elsewhere;
    Holder unrelated_holder_elsewhere(elsewhere.lock(), "sotto");
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "not a number"},
        {"", "empty (a start that ended before writing)"},
        {std::to_string(dead_pid()), "a process that has ended"},
        {std::to_string(unrelated_holder_elsewhere.pid()) + "\n", "a live process named sotto"},
        {std::to_string(getpid()), "our own identifier"},
        {"99999999999999999999", "longer than our identifier: nothing of it may stay"},
    };
    for (const auto& [content, why] : cases) {
        SCOPED_TRACE(why);
        PrivateDir dir;
        write(dir.lock(), content);
        const LockResult result = acquire_lock(dir.lock(), getpid());
        EXPECT_EQ(result.outcome, LockOutcome::Acquired);
        EXPECT_EQ(read_text(dir.lock()), std::to_string(getpid()));
    }
}

// A live holder keeps the lock whatever its process is called; once it has ended,
// however, the next start gets it, even while the holder is a zombie.
TEST(Lock, TheHolderIsJudgedByTheKernelsLockNotByName) {
    struct Case {
        const char* name;
        bool zombie;
    };
    for (const Case c : {Case{"sotto", false}, Case{"dictate", false}, Case{"sotto", true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.zombie ? " (zombie)" : ""));
        PrivateDir dir;
        auto holder = std::make_unique<Holder>(dir.lock(), c.name, c.zombie);
        ASSERT_TRUE(holder->acquired());
        if (!c.zombie) {
            const LockResult busy = acquire_lock(dir.lock(), getpid());
            EXPECT_EQ(busy.outcome, LockOutcome::OtherInstance);
            EXPECT_EQ(busy.owner, static_cast<std::uint32_t>(holder->pid()));
            EXPECT_EQ(read_text(dir.lock()), std::to_string(holder->pid()));
            kill(holder->pid(), SIGKILL);  // kill -9: no chance to clean up
            ASSERT_EQ(waitpid(holder->pid(), nullptr, 0), holder->pid());
        } else {
            // Ended but not reaped: its process entry (and name) stays.
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(holder->pid()), &info, WEXITED | WNOWAIT), 0);
            EXPECT_EQ(kill(holder->pid(), 0), 0) << "the zombie is still there";
        }
        const LockResult result = acquire_lock(dir.lock(), getpid());
        EXPECT_EQ(result.outcome, LockOutcome::Acquired);
        EXPECT_EQ(read_text(dir.lock()), std::to_string(getpid()));
        holder.reset();
    }
}

// What stands at the lock's name and is not a regular file of ours is never
// opened as one: a FIFO would hang the start, a link would write elsewhere.
TEST(Lock, SomethingElseAtTheLocksNameFailsAtOnce) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::string error;  // after the path
    };
    const Case cases[] = {
        {"a FIFO", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, " is not a regular file"},
        {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, ": Is a directory"},
        {"a socket",
         [](const auto& p) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             close(fd);
         },
         ": No such device or address"},
        {"a link to a file",
         [](const auto& p) {
             write(p.parent_path() / "target", "1");
             std::filesystem::create_symlink(p.parent_path() / "target", p);
         },
         " is a symbolic link"},
        {"another user's file",
         [](const auto& p) {
             write(p, "1");
             if (geteuid() == 0) {
                 EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
             }
         },
         " belongs to another user (uid 65534)"},
        {"a dangling link", [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "nothing", p); },
         " is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.error.find("another user") != std::string::npos && geteuid() != 0) continue;  // needs root to chown
        PrivateDir dir;
        c.make(dir.lock());
        const LockResult result = acquire_lock(dir.lock(), getpid());
        ASSERT_EQ(result.outcome, LockOutcome::Failed);
        ASSERT_TRUE(result.error);
        const std::string prefix = c.error.front() == ':' ? "Failed to open lock file " : "Lock file ";
        EXPECT_EQ(result.error->full(), prefix + dir.lock().string() + c.error);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing")) << "a link was followed";
    }
}

// The folder is refused, not used, when anyone else could put things into it
// (as in /tmp) or it is not what it seems.
TEST(Lock, AFolderThatIsNotPrivateIsRefused) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        std::function<std::filesystem::path(const std::filesystem::path&)> make;  // the folder, given a parent
        std::string error;                                                        // after "Folder <folder>"
        bool needs_root;
    };
    const Case cases[] = {
        {"shared and sticky, like /tmp",
         [](const auto& p) {
             std::filesystem::create_directory(p / "shared");
             chmod((p / "shared").c_str(), 01777);
             return p / "shared";
         },
         " is open to other users (mode 1777)", false},
        {"readable by others",
         [](const auto& p) {
             std::filesystem::create_directory(p / "open");
             chmod((p / "open").c_str(), 0755);
             return p / "open";
         },
         " is open to other users (mode 0755)", false},
        {"another user's",
         [](const auto& p) {
             std::filesystem::create_directory(p / "theirs");
             chmod((p / "theirs").c_str(), 0700);
             EXPECT_EQ(chown((p / "theirs").c_str(), 65534, 65534), 0);
             return p / "theirs";
         },
         " belongs to another user (uid 65534)", true},
        {"a link to a private folder",
         [](const auto& p) {
             std::filesystem::create_directory(p / "real");
             chmod((p / "real").c_str(), 0700);
             std::filesystem::create_directory_symlink(p / "real", p / "link");
             return p / "link";
         },
         ": Not a directory", false},
        {"a file",
         [](const auto& p) {
             write(p / "file", "");
             return p / "file";
         },
         ": Not a directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        PrivateDir dir;
        const auto folder = c.make(dir.path());
        const auto path = folder / "sotto.lock";
        const LockResult result = acquire_lock(path, getpid());
        ASSERT_EQ(result.outcome, LockOutcome::Failed);
        ASSERT_TRUE(result.error);
        const std::string how = c.error.front() == ':' ? "Failed to open folder " : "Folder ";
        EXPECT_EQ(result.error->full(),
                  "Unsafe lock folder for " + path.string() + ": " + how + folder.string() + c.error);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "real" / "sotto.lock"));
        EXPECT_FALSE(std::filesystem::is_regular_file(path)) << "nothing is created there";
    }
}

// Many starts at the same moment: exactly one wins, the others see it.
TEST(Lock, SimultaneousStartsEndWithExactlyOneOwner) {
    constexpr int kStarts = 8;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        PrivateDir dir;
        const auto path = dir.lock();
        write(path, std::to_string(dead_pid()));
        int go[2], results[2], release[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kStarts; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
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
        close(go[1]);
        std::string codes;
        char buf[16];
        while (codes.size() < kStarts) {
            const ssize_t n = read(results[0], buf, sizeof buf);
            if (n <= 0) break;
            codes.append(buf, static_cast<std::size_t>(n));
        }
        const std::string owner = read_text(path);
        close(release[1]);
        close(results[0]);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 'A'), 1) << codes;
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 'O'), kStarts - 1) << codes;
        EXPECT_NE(std::find(children.begin(), children.end(), std::atoi(owner.c_str())), children.end()) << owner;
    }
}

// Owners quitting through the menu (which removes the file) while others start:
// a start that opened the old file just before it went must not hold it beside the
// owner of the new one. Each owner marks its time as owner with a file only one
// can create.
TEST(Lock, OwnersRemovingTheFileWhileOthersStartNeverOverlap) {
    constexpr int kStarts = 4;
    constexpr int kTurnsEach = 50;
    PrivateDir dir;
    const auto path = dir.lock();
    const auto marker = dir.path() / "owner-now";
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kStarts; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(results[0]);
            int turns = 0;
            for (int attempt = 0; attempt < 2'000'000 && turns < kTurnsEach; ++attempt) {
                LockResult r = acquire_lock(path, getpid());
                if (r.outcome == LockOutcome::Failed) {
                    (void)::write(results[1], "F", 1);
                    _exit(1);
                }
                if (r.outcome != LockOutcome::Acquired) continue;
                const int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (fd < 0) (void)::write(results[1], "D", 1);  // another owner right now
                for (int k = 0; k < 50; ++k) sched_yield();
                if (fd >= 0) {
                    close(fd);
                    unlink(marker.c_str());
                }
                r.lock.remove();
                ++turns;
            }
            (void)::write(results[1], turns == kTurnsEach ? "A" : "S", 1);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(results[1]);
    std::string codes;
    char buf[64];
    for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;) codes.append(buf, static_cast<std::size_t>(n));
    close(results[0]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    EXPECT_EQ(codes.find('D'), std::string::npos) << "two owners at once: " << codes;
    EXPECT_EQ(codes.find('F'), std::string::npos) << codes;
    EXPECT_NE(codes.find('A'), std::string::npos) << "no start had all its turns: " << codes;
}

TEST(PrivateFolder, MadeWith0700AndAcceptedOnlyWhenOurs) {
    TempDir dir;
    const mode_t old_mask = umask(0);
    EXPECT_TRUE(ensure_private_folder(dir.path() / "a" / "b"));
    umask(old_mask);
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_TRUE(ensure_private_folder(dir.path() / "a" / "b"));  // again: as it is
    chmod((dir.path() / "a" / "b").c_str(), 0750);
    EXPECT_FALSE(ensure_private_folder(dir.path() / "a" / "b"));
}

}  // namespace
}  // namespace sotto::platform
