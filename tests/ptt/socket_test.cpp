// The command socket with real peers: the listener of the program and raw Unix
// sockets, `sotto --ptt` itself as the sender, and another user's processes
// (setpriv to nobody) when run as root.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ptt/platform/linux_ptt_socket.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::ptt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(SOTTO_BINARY_DIR) + "/sotto";
constexpr uid_t kNobody = 65534;

sockaddr_un address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A socket bound at `path`; listening when `listen` is set.
int bound_socket(const fs::path& path, bool listen) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (listen) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

// What a crashed instance leaves: the file of a socket nobody listens on any more.
void stale_socket(const fs::path& path) { ::close(bound_socket(path, false)); }

int connect_to(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer has hung up on `fd` (nothing more to read), without waiting.
bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Runs the listener's dispatch until the peer at `fd` hangs up; what it answered.
std::optional<std::string> answer_of(PttListener& listener, int fd, std::chrono::milliseconds bound = 10s) {
    std::string answer;
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        listener.dispatch();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return answer;
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

// The program's listener on a thread of its own, as the main loop runs it: woken by
// its descriptor, dispatching, keeping the commands it was given.
class Served {
public:
    explicit Served(fs::path path) : path_(std::move(path)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }
    ~Served() {
        stop_ = true;
        thread_.join();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    const std::string& failure() const { return failure_; }
    std::vector<PttCommand> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    bool wait_commands(std::size_t n) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return commands_.size() >= n; });
    }

private:
    void run() {
        PttListener listener([this](PttCommand c) {
            std::lock_guard lock(mutex_);
            commands_.push_back(c);
            changed_.notify_all();
        });
        const Status listening = listener.listen(path_);
        {
            std::lock_guard lock(mutex_);
            if (!listening) failure_ = listening.error().full();
            ready_ = true;
        }
        changed_.notify_all();
        if (!listening) return;
        while (!stop_) {
            pollfd p{listener.fd(), POLLIN, 0};
            ::poll(&p, 1, 50);  // the bound only lets the destructor end the loop
            listener.dispatch();
        }
    }

    fs::path path_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    std::string failure_;
    std::vector<PttCommand> commands_;
    std::thread thread_;
};

TEST(PttSocket, CommandsReachTheListenerInOrderThroughAPrivateSocket) {
    TempDir dir;
    const fs::path folder = dir.path() / "run" / "sotto";  // neither exists yet
    const fs::path path = folder / "ptt.sock";
    {
        Served served(path);
        ASSERT_EQ(served.failure(), "");
        EXPECT_EQ(mode_of(folder) & 07777, 0700u);
        EXPECT_TRUE(S_ISSOCK(mode_of(path)));
        EXPECT_EQ(mode_of(path) & 07777, 0600u);

        const std::vector<PttCommand> sent{PttCommand::Press, PttCommand::Release, PttCommand::Toggle,
                                           PttCommand::Toggle};
        for (const PttCommand c : sent) {
            const SendResult r = send_command(path, c, 10s);
            EXPECT_EQ(r.outcome, SendResult::Outcome::Done) << r.detail;
        }
        ASSERT_TRUE(served.wait_commands(sent.size()));
        EXPECT_EQ(served.commands(), sent);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the listener removes its socket";

    // Nothing listening: no file, or a file nobody accepts on.
    EXPECT_EQ(send_command(path, PttCommand::Press, 10s).outcome, SendResult::Outcome::NotRunning);
    stale_socket(path);
    EXPECT_EQ(send_command(path, PttCommand::Press, 10s).outcome, SendResult::Outcome::NotRunning);
    // A listener that never answers: the sender gives up after its time.
    fs::remove(path);
    const int mute = bound_socket(path, true);
    EXPECT_EQ(send_command(path, PttCommand::Press, 300ms).outcome, SendResult::Outcome::NoAnswer);
    ::close(mute);
}

// Only a dead socket of our own is ever removed; whatever else is at the name stays.
TEST(PttSocket, WhatIsAtTheNameAlready) {
    const bool root = ::geteuid() == 0;
    std::vector<int> keep_open;
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool listens;
        const char* error_part;
        bool needs_root = false;
    } cases[] = {
        {"nothing", [](const fs::path&) {}, true, ""},
        {"a crashed instance's socket", stale_socket, true, ""},
        {"a socket someone listens on", [&](const fs::path& p) { keep_open.push_back(bound_socket(p, true)); }, false,
         "listens at"},
        {"a regular file", [](const fs::path& p) { test::write_text(p, "keep me\n"); }, false, "is not a socket"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false, "is not a socket"},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, "is not a socket"},
        {"a link to a dead socket",
         [](const fs::path& p) {
             stale_socket(p.string() + ".real");
             fs::create_symlink(p.string() + ".real", p);
         },
         false, "is not a socket"},
        {"another user's dead socket",
         [](const fs::path& p) {
             stale_socket(p);
             ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
         },
         false, "belongs to another user (uid 65534)", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        if (tc.needs_root && !root) continue;
        TempDir dir;
        const fs::path folder = dir.path() / "sotto";
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        const fs::path path = folder / "ptt.sock";
        tc.make(path);
        const auto before = fs::symlink_status(path).type();

        LogCapture log;
        PttListener listener({});
        const Status listening = listener.listen(path);
        EXPECT_EQ(static_cast<bool>(listening), tc.listens) << (listening ? "" : listening.error().full());
        if (tc.listens) {
            const int fd = connect_to(path);
            EXPECT_GE(fd, 0) << "the new socket takes connections";
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(log.contains("Replaced the stale push-to-talk socket"), before != fs::file_type::not_found);
        } else {
            EXPECT_NE(listening.error().full().find(tc.error_part), std::string::npos) << listening.error().full();
            EXPECT_EQ(fs::symlink_status(path).type(), before) << "left where it was";
        }
    }
    // The live one still answers its own peers.
    for (const int fd : keep_open) {
        EXPECT_EQ(::listen(fd, 4), 0);
        ::close(fd);
    }
}

TEST(PttSocket, TheFolderMustBeOursAlone) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* error_part;
        bool needs_root = false;
    } cases[] = {
        {"open to others",
         [](const fs::path& d) {
             fs::create_directory(d);
             fs::permissions(d,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::replace);
         },
         "is open to other users (mode 0755)"},
        {"a link to a private folder",
         [](const fs::path& d) {
             fs::create_directory(d.string() + ".real");
             fs::permissions(d.string() + ".real", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(d.string() + ".real", d);
         },
         "Failed to open folder"},
        {"another user's",
         [](const fs::path& d) {
             fs::create_directory(d);
             fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
             ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
         },
         "belongs to another user", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        if (tc.needs_root && !root) continue;
        TempDir dir;
        const fs::path folder = dir.path() / "sotto";
        tc.make(folder);
        PttListener listener({});
        const Status listening = listener.listen(folder / "ptt.sock");
        ASSERT_FALSE(listening);
        EXPECT_NE(listening.error().full().find(tc.error_part), std::string::npos) << listening.error().full();
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "ptt.sock")));
    }
}

// Each peer gets one short line in a bounded time; only a command whose "ok"
// reached a waiting peer counts.
TEST(PttSocket, APeerSendsOneShortLine) {
    TempDir dir;
    const fs::path path = dir.path() / "sotto" / "ptt.sock";
    std::vector<PttCommand> ran;
    PttListener listener([&](PttCommand c) { ran.push_back(c); });
    ASSERT_TRUE(listener.listen(path));

    const struct {
        const char* what;
        std::string sent;
        bool end_stream;
        std::string answer;
        std::optional<PttCommand> command;
    } cases[] = {
        {"a command", "press\n", false, "ok\n", PttCommand::Press},
        {"a command ended by the stream", "release", true, "ok\n", PttCommand::Release},
        {"a command in two writes", "tog|gle\n", false, "ok\n", PttCommand::Toggle},
        {"upper case", "PRESS\n", false, "error: unknown command\n", std::nullopt},
        {"a carriage return", "press\r\n", false, "error: unknown command\n", std::nullopt},
        {"two commands", "press\nrelease\n", false, "error: unknown command\n", std::nullopt},
        {"too long", std::string(100, 'a'), false, "error: unknown command\n", std::nullopt},
        {"nothing", "", true, "", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ran.clear();
        const int fd = connect_to(path);
        ASSERT_GE(fd, 0);
        std::string rest = tc.sent;
        for (std::size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1)) {
            ASSERT_EQ(::send(fd, rest.data(), bar, MSG_NOSIGNAL), static_cast<ssize_t>(bar));
            listener.dispatch();  // the first half alone is read and waited on
        }
        if (!rest.empty()) {
            ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
        }
        if (tc.end_stream) ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(answer_of(listener, fd), tc.answer);
        ::close(fd);
        EXPECT_EQ(ran, tc.command ? std::vector<PttCommand>{*tc.command} : std::vector<PttCommand>{});
    }

    // A sender that gave up before its answer changes nothing later.
    {
        LogCapture log;
        ran.clear();
        const int fd = connect_to(path);
        ASSERT_EQ(::send(fd, "toggle\n", 7, MSG_NOSIGNAL), 7);
        ::close(fd);
        listener.dispatch();
        EXPECT_TRUE(ran.empty());
        EXPECT_TRUE(log.contains("Push-to-talk command toggle dropped: its sender is gone")) << log.text();
    }

    // A silent peer holds nobody else up and is hung up on in time.
    {
        LogCapture log;
        ran.clear();
        const int silent = connect_to(path);
        listener.dispatch();
        const int other = connect_to(path);
        ASSERT_EQ(::send(other, "press\n", 6, MSG_NOSIGNAL), 6);
        EXPECT_EQ(answer_of(listener, other), "ok\n");
        ::close(other);
        EXPECT_EQ(ran, std::vector<PttCommand>{PttCommand::Press});
        EXPECT_FALSE(hung_up(silent));
        EXPECT_EQ(answer_of(listener, silent, kLineTimeout + 10s), "");
        EXPECT_TRUE(log.contains("A push-to-talk peer sent no command within")) << log.text();
        ::close(silent);
    }

    // So many peers waiting at once: the next is hung up on at once.
    {
        LogCapture log;
        std::vector<int> waiting;
        for (std::size_t i = 0; i < kMaxPendingPeers; ++i) waiting.push_back(connect_to(path));
        listener.dispatch();
        const int extra = connect_to(path);
        EXPECT_EQ(answer_of(listener, extra, 5s), "");
        for (const int fd : waiting) {
            EXPECT_FALSE(hung_up(fd));
        }
        EXPECT_TRUE(log.contains("are waiting already")) << log.text();
        ::close(extra);
        for (const int fd : waiting) ::close(fd);
    }
}

// The kernel names every peer: another user's process is turned away even when it
// can reach the socket, and `sotto --ptt` run by it says it was not done.
TEST(PttSocket, AnotherUsersProcessIsTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    TempDir dir;
    const fs::path runtime = dir.path() / "run";
    const fs::path path = runtime / "sotto" / "ptt.sock";
    LogCapture log;
    Served served(path);
    ASSERT_EQ(served.failure(), "");

    const std::vector<std::string> dac_override{"--inh-caps=+dac_override", "--ambient-caps=+dac_override"};
    // A raw peer that sends a command whoever listens, and prints what it got back.
    const std::vector<std::string> raw_peer{
        "/usr/bin/python3", "-c",
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b'press\\n')\n"
        "try: got=s.recv(64)\n"
        "except ConnectionResetError: got=b''\n"  // hung up on before reading: a reset
        "print('answer:'+got.decode()+'.'); sys.exit(1)",
        path.string()};
    const std::vector<std::string> client{kProgram, "--ptt", "press"};
    const struct {
        const char* what;
        std::vector<std::string> caps;
        std::vector<std::string> command;
        const char* output_part;
        const char* logged;
    } cases[] = {
        // The private folder already keeps it out.
        {"sotto --ptt as nobody", {}, client, "Permission denied", nullptr},
        // One that may pass any folder (CAP_DAC_OVERRIDE) meets the peer checks: the
        // command sees that the listener is not its user's and sends nothing ...
        {"sotto --ptt as nobody passing every folder", dac_override, client, "属于另一个用户（uid 0），命令未发送",
         "Refused a push-to-talk peer of uid 65534"},
        // ... and the listener hangs up on a peer that sends all the same.
        {"a raw peer as nobody passing every folder", dac_override, raw_peer, "answer:.",
         "Refused a push-to-talk peer of uid 65534"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::size_t refusals = log.records().size();
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), tc.caps.begin(), tc.caps.end());
        argv.insert(argv.end(), tc.command.begin(), tc.command.end());
        const test::ProcessResult r = test::run_process(argv, 30s, {.env = {{"XDG_RUNTIME_DIR", runtime.string()}}});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE((r.out + r.err).find(tc.output_part), std::string::npos) << r.out << r.err;
        if (tc.logged) {
            EXPECT_TRUE(test::wait_until(
                [&] {
                    const auto records = log.records();
                    return records.size() > refusals && records.back().find(tc.logged) != std::string::npos;
                },
                10s))
                << log.text();
        }
    }
    // Our own user's command after them still works, and is the only one.
    const test::ProcessResult own =
        test::run_process({kProgram, "--ptt", "toggle"}, 30s, {.env = {{"XDG_RUNTIME_DIR", runtime.string()}}});
    EXPECT_EQ(own.exit_code, 0) << own.err;
    ASSERT_TRUE(served.wait_commands(1));
    EXPECT_EQ(served.commands(), std::vector<PttCommand>{PttCommand::Toggle});
}

}  // namespace
}  // namespace sotto::ptt
