/*
 * Both ends of the push-to-talk command socket: a listener inside the running program and a sender
 * for the command line. listen() prepares the folder, clears away a stale socket and sets up an
 * epoll set; dispatch() then accepts peers, reads one line from each, acknowledges it, hands the
 * command to the handler and closes the connection. No listener call waits for a peer, since its
 * sockets are non-blocking. send_command() is the counterpart: it connects, checks who owns the
 * other end, sends a line and waits a bounded time for "ok". Both sides talk only to a process
 * with their own effective uid.
 */
#include "ptt/platform/linux_ptt_socket.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/platform/linux_private_folder.hpp"

namespace sotto::ptt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

LogTarget logt("sotto::ptt::platform");

constexpr std::string_view kOk = "ok\n";

bool make_address(const fs::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, to keep room for the terminator: with Linux's 108-byte sun_path
    // the longest path is 107 bytes. The zeroed structure supplies the terminator after the copy.
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return true;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel fills in these credentials, so they do not depend on anything the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

// Whether something accepts connections at `addr` (a stale socket file refuses them).
Result<bool> someone_listens(const sockaddr_un& addr) {
    // Non-blocking, so that a listener with a full backlog gives EAGAIN instead of making the
    // probe wait.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno("Failed to create a socket", errno);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN) return true;  // EAGAIN: its backlog is full, it is alive
    if (err == ECONNREFUSED) return false;
    return Error::from_errno(fmt::format("Failed to probe the socket {}", addr.sun_path), err);
}

// Sends all of `text` without waiting; false when the peer is gone or its buffer full.
bool send_now(int fd, std::string_view text) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process. A partial send counts as a failure and is not continued.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace

// With XDG_RUNTIME_DIR=/run/user/1000 this gives /run/user/1000/sotto/ptt.sock. The extra "sotto"
// is needed because private_folder_path returns the runtime folder itself, while its other choices
// already name a folder for this program.
fs::path socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "sotto" / "ptt.sock";
    return platform::private_folder_path() / "ptt.sock";
}

PttListener::PttListener(Handler handler) : handler_(std::move(handler)) {}

// Waiting peers are hung up on without an answer. path_ is set only by a successful listen(), so
// an object that never listened removes nothing.
PttListener::~PttListener() {
    for (Peer& peer : peers_) ::close(peer.fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    // Only our own socket: a later instance may have put its own at the name.
    struct stat st {};
    // Device and inode together identify the file that listen() created, even if the name has been
    // reused since.
    if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        ::unlink(path_.c_str());
    }
}

// The members are set only after the last step has succeeded, so a failed call leaves the object
// not listening and listen() can be tried again.
Status PttListener::listen(const fs::path& path) {
    if (listening()) return Error(fmt::format("Already listening at {}", path_.string()));
    sockaddr_un addr{};
    if (!make_address(path, addr)) return Error(fmt::format("Socket path too long: {}", path.string()));
    if (Status folder = platform::ensure_private_folder(path.parent_path()); !folder) {
        return folder.take_error().context("Failed to prepare the push-to-talk socket's folder");
    }

    struct stat st {};
    // lstat looks at the name itself: a symbolic link is refused as not a socket instead of being
    // followed.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Error(fmt::format("{} is not a socket; it is left in place", path.string()));
        if (st.st_uid != ::geteuid()) {
            return Error(
                fmt::format("{} belongs to another user (uid {}); it is left in place", path.string(), st.st_uid));
        }
        // bind fails on an existing name, so a leftover has to go first, but only once a refused
        // connection shows that nobody listens there. A probe that fails in some other way leaves
        // the file alone.
        Result<bool> alive = someone_listens(addr);
        if (!alive) return alive.take_error();
        if (*alive) return Error(fmt::format("Another program listens at {} already", path.string()));
        if (::unlink(path.c_str()) != 0) {
            return Error::from_errno(fmt::format("Failed to remove the stale socket {}", path.string()), errno);
        }
        logt->info("Replaced the stale push-to-talk socket {}", path.string());
    } else if (errno != ENOENT) {
        return Error::from_errno(fmt::format("Failed to examine {}", path.string()), errno);
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::from_errno("Failed to create a socket", errno);
    const auto fail = [&](std::string what) {
        const int err = errno;
        ::close(fd);
        return Error::from_errno(std::move(what), err);
    };
    // A failure here does not unlink: the name was not created by this call and may belong to
    // someone else.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(fmt::format("Failed to bind {}", path.string()));
    }
    // The folder already keeps everyone else out; the socket says so too.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd, 16) != 0) {
        // From bind on the socket file is ours, so this failure and the epoll one below also
        // remove it.
        Error e = fail(fmt::format("Failed to listen at {}", path.string()));
        ::unlink(path.c_str());
        return e;
    }
    // One descriptor stands for the listening socket and the waiting peers alike: it becomes
    // readable for a new connection as well as for data from a peer.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const int err = errno;
        if (ep >= 0) ::close(ep);
        ::close(fd);
        ::unlink(path.c_str());
        return Error::from_errno("Failed to watch the push-to-talk socket", err);
    }
    listen_fd_ = fd;
    epoll_fd_ = ep;
    dev_ = st.st_dev;
    // Taken from the lstat made after bind, so these describe the new socket and not the stale one
    // examined earlier.
    ino_ = st.st_ino;
    path_ = path;
    return {};
}

void PttListener::dispatch() {
    if (!listening()) return;
    // Level-triggered: reading everything there is leaves the epoll descriptor
    // quiet again, so there is no need to ask it which one woke.
    accept_peers();
    const auto now = Clock::now();
    // The index advances only when a peer is kept, because erase moves the next peer into the same
    // slot.
    for (std::size_t i = 0; i < peers_.size();) {
        Peer& peer = peers_[i];
        bool keep = serve(peer);
        // Serving comes first, so a command that has already arrived still counts after the
        // deadline. Deadlines are looked at only here; a silent peer stays until the first
        // dispatch() after its time is up.
        if (keep && now >= peer.deadline) {
            logt->warn("A push-to-talk peer sent no command within {} ms", kLineTimeout.count());
            keep = false;
        }
        if (keep) {
            ++i;
            continue;
        }
        drop(peer);
        peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void PttListener::accept_peers() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a connection that was aborted while queued says nothing about
            // the next one, so accepting goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN) logt->warn("Failed to accept a push-to-talk peer: {}", std::strerror(errno));
            return;
        }
        // Checked before anything is read, so another user's data never reaches the parser.
        const std::optional<uid_t> uid = peer_uid(fd);
        if (!uid || *uid != ::geteuid()) {
            logt->warn("Refused a push-to-talk peer of uid {}", uid ? std::to_string(*uid) : std::string("unknown"));
            ::close(fd);
            continue;
        }
        // Bounds the descriptors and buffers that peers can hold. The refused one is closed
        // without an answer, which send_command reports as "hung up" if its command had gone out.
        if (peers_.size() >= kMaxPendingPeers) {
            logt->warn("Refused a push-to-talk peer: {} are waiting already", peers_.size());
            ::close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            logt->warn("Failed to watch a push-to-talk peer: {}", std::strerror(errno));
            ::close(fd);
            continue;
        }
        // The deadline is fixed on acceptance; sending a line byte by byte does not extend it.
        peers_.push_back(Peer{fd, {}, Clock::now() + kLineTimeout});
    }
}

// Returns true while the line is incomplete and the peer should be kept; false means finished, for
// better or worse, and dispatch() then closes it. A partial line stays in peer.line for the next
// call.
bool PttListener::serve(Peer& peer) {
    char buf[kMaxCommandLine + 1];
    bool ended = false;
    // Stops at the first newline or once the line is over the limit, so a peer that keeps sending
    // cannot grow the buffer: it holds at most 2 * kMaxCommandLine + 1 bytes.
    while (peer.line.find('\n') == std::string::npos && peer.line.size() <= kMaxCommandLine) {
        const ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
        if (n > 0) {
            peer.line.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return false;
    }
    // Someone who connects and leaves without a word, as the probe in someone_listens does, is
    // dropped without a warning.
    if (ended && peer.line.empty()) return false;

    // One line and nothing after it: "press\n", or "press" then the end of the stream.
    const std::size_t nl = peer.line.find('\n');
    // "press\n" has its newline at 5 and size 6, so it is whole; "press\nx" has size 7 and is not.
    // Without a newline only the end of the stream completes the line, so an overlong one is
    // refused.
    const bool whole = nl == std::string::npos ? ended : nl + 1 == peer.line.size();
    const std::optional<PttCommand> command = whole ? parse_command_line(peer.line) : std::nullopt;
    if (!command) {
        logt->warn("Refused a push-to-talk message that is no command ({} bytes)", peer.line.size());
        send_now(peer.fd, "error: unknown command\n");
        return false;
    }
    // Acknowledged before the handler runs, so a command whose sender has already given up is
    // dropped rather than carried out late. "ok" therefore means accepted, not finished.
    if (!send_now(peer.fd, kOk)) {
        logt->info("Push-to-talk command {} dropped: its sender is gone", command_name(*command));
        return false;
    }
    logt->info("Push-to-talk command: {}", command_name(*command));
    if (handler_) handler_(*command);
    return false;
}

void PttListener::drop(Peer& peer) {
    ::close(peer.fd);  // also leaves the epoll set
    peer.fd = -1;
}

// Blocks the caller, for at most about `timeout` once the command is sent. The outcome separates
// nobody listening, a listener that stays silent, one that refuses and one run by another user;
// detail carries the text to show, where there is any.
SendResult send_command(const fs::path& path, PttCommand command, std::chrono::milliseconds timeout) {
    using Outcome = SendResult::Outcome;
    sockaddr_un addr{};
    if (!make_address(path, addr)) return {Outcome::Failed, fmt::format("socket path too long: {}", path.string())};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Outcome::Failed, std::strerror(errno)};
    // Closes the socket on each of the many returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        // No file, a stale file that nobody listens on, or a path that runs through something that
        // is no folder: in each case no listener is there.
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return {Outcome::NotRunning, std::strerror(err)};
        // A full backlog means that a listener exists but is not accepting at the moment.
        if (err == EAGAIN) return {Outcome::NoAnswer, std::strerror(err)};
        return {Outcome::Failed, fmt::format("{}: {}", path.string(), std::strerror(err))};
    }
    // Checked before sending, so a program of another user at this path never receives the
    // command.
    if (const std::optional<uid_t> uid = peer_uid(fd); !uid || *uid != ::geteuid()) {
        return {Outcome::Foreign, uid ? fmt::format("uid {}", *uid) : std::string("unknown uid")};
    }
    const std::string line = fmt::format("{}\n", command_name(command));
    if (!send_now(fd, line)) return {Outcome::Refused, std::strerror(errno)};

    const auto deadline = Clock::now() + timeout;
    std::string answer;
    for (;;) {
        // Worked out anew each round, so interruptions and answers that come in pieces do not
        // lengthen the wait. The cast truncates: less than a millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {Outcome::NoAnswer, {}};
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return {Outcome::Failed, std::strerror(errno)};
        if (rc == 0) return {Outcome::NoAnswer, {}};
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
        // Receive errors other than the two retried above are treated like the end of the stream.
        const bool ended = n <= 0;
        const std::size_t nl = answer.find('\n');
        if (nl != std::string::npos || ended || answer.size() > 256) {
            // Without a newline nl is npos and substr takes everything, so "ok" followed by a
            // hang-up still counts as done. An empty answer is reported as "hung up".
            const std::string first = answer.substr(0, nl);
            if (first == "ok") return {Outcome::Done, first};
            return {Outcome::Refused, first.empty() ? std::string("hung up") : first};
        }
    }
}

// Returns a process exit status: 0 for an acknowledged command, for help and for Run, which sends
// nothing; 2 for wrong usage; 1 when the command was not acknowledged, with the reason on standard
// error.
int command_line_main(std::span<const std::string_view> words) {
    const Invocation invocation = parse_invocation(words);
    switch (invocation.kind) {
        case Invocation::Kind::Run: return 0;
        case Invocation::Kind::Help: std::fwrite(usage_text().data(), 1, usage_text().size(), stdout); return 0;
        case Invocation::Kind::Usage: std::fwrite(usage_text().data(), 1, usage_text().size(), stderr); return 2;
        case Invocation::Kind::Send: break;
    }
    const fs::path path = socket_path();
    const SendResult result = send_command(path, invocation.command, kAnswerTimeout);
    using Outcome = SendResult::Outcome;
    std::string message;
    switch (result.outcome) {
        case Outcome::Done: return 0;
        case Outcome::NotRunning: message = "Sotto 未在运行。"; break;
        case Outcome::NoAnswer: message = "Sotto 没有回应（也许有对话框或设置窗口开着），命令未执行。"; break;
        case Outcome::Refused: message = fmt::format("Sotto 拒绝了该命令：{}", result.detail); break;
        case Outcome::Foreign:
            message = fmt::format("{} 上的程序属于另一个用户（{}），命令未发送。", path.string(), result.detail);
            break;
        case Outcome::Failed: message = fmt::format("无法联系 Sotto：{}", result.detail); break;
    }
    std::fputs((message + "\n").c_str(), stderr);
    return 1;
}

}  // namespace sotto::ptt
