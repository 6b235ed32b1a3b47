#pragma once
// The push-to-talk commands over a Unix stream socket: the running program
// listens, `sotto --ptt <command>` connects, sends one line and waits for "ok".
//
// The socket lives in a folder only we can enter ($XDG_RUNTIME_DIR/sotto, mode
// 0700) and is itself 0600; the listener also asks the kernel who each peer is
// (SO_PEERCRED) and hangs up on any other user. Nothing here blocks the main
// loop: commands are read as their bytes arrive, a peer gets a bounded time and
// size for its line, and a command counts only once its "ok" reached a peer that
// still waits for it (one that gave up changes nothing later).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ptt/ptt.hpp"

namespace sotto::ptt {

// $XDG_RUNTIME_DIR/sotto/ptt.sock; without an absolute XDG_RUNTIME_DIR, ptt.sock
// in the program's private folder (platform/linux_private_folder.hpp).
std::filesystem::path socket_path();

// How long a connected peer has to send its line.
inline constexpr std::chrono::milliseconds kLineTimeout{2000};
// Peers waiting for their line at once; more are hung up on at once.
inline constexpr std::size_t kMaxPendingPeers = 8;

class PttListener {
public:
    using Handler = std::function<void(PttCommand)>;

    // `handler` runs inside dispatch(), once for every command acknowledged.
    explicit PttListener(Handler handler);
    // Closes every connection and removes the socket file if it is still ours.
    ~PttListener();
    PttListener(const PttListener&) = delete;
    PttListener& operator=(const PttListener&) = delete;

    // Listens at `path`. Its folder is made private first (or refused when it is
    // another user's or open to others). A socket file left by an instance that is
    // gone (nothing accepts on it) is replaced; one that answers, another user's
    // file, or anything that is not a socket is refused and left where it is.
    Status listen(const std::filesystem::path& path);
    bool listening() const { return epoll_fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // Readable when a peer connects or sends; -1 before listen().
    int fd() const { return epoll_fd_; }
    // Accepts waiting peers, reads what they sent, answers and runs complete
    // commands, and hangs up on peers past kLineTimeout. Never waits.
    void dispatch();

private:
    struct Peer {
        int fd;
        std::string line;
        std::chrono::steady_clock::time_point deadline;
    };
    void accept_peers();
    // False once the peer is done with (answered or dropped).
    bool serve(Peer& peer);
    void drop(Peer& peer);

    Handler handler_;
    std::filesystem::path path_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<Peer> peers_;
};

// What became of one command sent to the running program.
struct SendResult {
    enum class Outcome {
        Done,        // it answered "ok"
        NotRunning,  // nothing listens at the socket's name
        NoAnswer,    // connected, but no answer within the time allowed
        Refused,     // it answered something else, or hung up
        Foreign,     // the listener is another user's: nothing was sent
        Failed,      // the socket could not be used at all
    };
    Outcome outcome;
    std::string detail;  // what it answered, or the OS error
};

// Connects to `path`, sends the command's line and waits up to `timeout` for
// the answer.
SendResult send_command(const std::filesystem::path& path, PttCommand command, std::chrono::milliseconds timeout);

// How long `sotto --ptt` waits for the answer: the running program answers from
// its main loop, which a modal dialog or the settings window holds meanwhile.
inline constexpr std::chrono::milliseconds kAnswerTimeout{3000};

// The whole `sotto <words>` command line when it has words: sends the command
// and returns the exit status (0 done, 1 not done, 2 a bad command line), after
// saying on standard error what went wrong. Starts nothing, takes no lock.
int command_line_main(std::span<const std::string_view> words);

}  // namespace sotto::ptt
