// The bundled server as a real child process: started, ready, stopped; never
// started over another server; gone when the program that started it is killed.

#include "bundled_server/bundled_server.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

// The tests run the real server executable from the build directory, so it has to be built before
// them.
const std::filesystem::path kServer = std::filesystem::path(SOTTO_BINARY_DIR) / "sotto-server";

bool answers(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Loading the model takes seconds on a loaded machine.
constexpr auto kLoad = 120s;

// The engine that needs no download: these tests are about the process.
const std::string kSphinx = "pocketsphinx";

using Phase = BundledStatus::Phase;
// Takes a fresh status on each call, so the lambdas given to wait_until see the phase change while
// they poll.
Phase phase(const BundledServer& server) { return server.status().phase; }

// The log and the port are declared outside the inner block because the checks after it look at
// what the destructors did: the port no longer answers and the stop message has been logged.
TEST(BundledServer, StartsWhenNothingAnswersAndStopsWithTheProgram) {
    LogCapture log;
    const int port = unused_port();
    const LoopbackAddress address{"127.0.0.1", static_cast<std::uint16_t>(port)};
    {
        BundledServer server(kServer);
        server.ensure_started(address, kSphinx);
        // Start-up may still be going on when ensure_started returns, so at this point the phase
        // only has to differ from Failed; readiness is polled for below.
        EXPECT_NE(phase(server), Phase::Failed) << log.text();
        ASSERT_TRUE(wait_until([&] { return phase(server) == Phase::Ready; }, kLoad)) << log.text();
        EXPECT_TRUE(answers(port));
        server.ensure_started(address, kSphinx);  // running already: nothing happens
        EXPECT_EQ(phase(server), Phase::Ready);

        // A second program finds the port answering and leaves it alone.
        BundledServer second(kServer);
        second.ensure_started(address, kSphinx);
        EXPECT_EQ(phase(second), Phase::External);
    }
    EXPECT_TRUE(wait_until([&] { return !answers(port); }, 10s)) << "stopped with its owner";
    EXPECT_TRUE(log.contains("starting the bundled recognition server"));
    EXPECT_TRUE(log.contains("Bundled recognition server is ready at ws://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_TRUE(log.contains("Bundled recognition server stopped"));
    EXPECT_FALSE(log.contains("exited with status")) << "our own stop is not reported as a failure";
}

// The phase is read straight after the call, without polling: a missing program has to be reported
// before ensure_started returns.
TEST(BundledServer, AMissingServerProgramFailsClearly) {
    LogCapture log;
    BundledServer server("/nonexistent/sotto-server");
    server.ensure_started({"127.0.0.1", static_cast<std::uint16_t>(unused_port())}, kSphinx);
    EXPECT_EQ(phase(server), Phase::Failed);
    EXPECT_TRUE(log.contains("Cannot start the bundled recognition server: /nonexistent/sotto-server is missing"));
}

TEST(BundledServer, AServerThatDiesIsReportedAndStartedAgainOnTheNextNeed) {
    LogCapture log;
    const int port = unused_port();
    const LoopbackAddress address{"127.0.0.1", static_cast<std::uint16_t>(port)};
    BundledServer server(kServer);
    server.ensure_started(address, kSphinx);
    ASSERT_TRUE(wait_until([&] { return phase(server) == Phase::Ready; }, kLoad)) << log.text();
    // With -f, pkill matches whole command lines, and the closing $ ties the match to the end, so
    // port 4000 does not also hit 40001. The shell that runs this command has the same text in its
    // own command line, but there a literal $ and a quote follow the port, so it is not matched.
    // Exit status 0 means at least one process was signalled.
    ASSERT_EQ(
        std::system(("pkill -KILL -f 'sotto-server .*--host 127.0.0.1 --port " + std::to_string(port) + "$'").c_str()),
        0);
    // The death has to be noticed before the next ensure_started, since a call made while the
    // phase is still Ready counts as running already and does nothing.
    ASSERT_TRUE(wait_until([&] { return phase(server) == Phase::Failed; }, 10s));
    EXPECT_TRUE(log.wait_for("Bundled recognition server ended by signal 9", 10s));
    server.ensure_started(address, kSphinx);
    EXPECT_TRUE(wait_until([&] { return phase(server) == Phase::Ready; }, kLoad)) << log.text();
}

// A forked child plays the program and owns the BundledServer. SIGKILL lets no destructor run in
// it, so the server has to end without any clean-up by its owner.
TEST(BundledServer, TheServerEndsWhenItsProgramIsKilled) {
    const int port = unused_port();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t program = fork();
    if (program == 0) {
        close(ready[0]);
        BundledServer server(kServer);
        server.ensure_started({"127.0.0.1", static_cast<std::uint16_t>(port)}, kSphinx);
        if (wait_until([&] { return phase(server) == Phase::Ready; }, kLoad)) {
            (void)!write(ready[1], "r", 1);
        }
        // Keeps the BundledServer alive until the kill, and keeps the child from returning into
        // the test runner, where it would go on with the remaining tests as a second copy.
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool got = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // Killing and reaping come before the assertion, because a failed ASSERT leaves the test at
    // once and would leave the child behind.
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_TRUE(got) << "the server never became ready";
    EXPECT_TRUE(wait_until([&] { return !answers(port); }, 15s)) << "the server outlived the program that started it";
}

// A listening socket on 127.0.0.1:port in a child process of another user; the
// child lives until the object goes.
class ForeignListener {
public:
    // Returns only after the child has reported through the pipe or ended, so when ok() is true
    // the port is already listening and no polling is needed.
    ForeignListener(int port, uid_t uid) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The group is changed first, because after setuid to an ordinary user the process may
            // no longer change it. _exit ends the child without running the exit handlers or
            // flushing the output buffers it copied from the test program.
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);  // the socket's owner is its creator
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int one = 1;
            // Lets bind succeed even if closed connections on this port are still in TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) _exit(2);
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        // With the parent's copy of the write end closed, a child that exits early leaves no
        // writer, so the read below returns 0 and ok_ becomes false instead of blocking.
        close(ready[1]);
        char byte = 0;
        ok_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~ForeignListener() {
        // pid_ stays -1 when pipe or fork failed, and kill(-1, ...) would signal every process the
        // caller may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

TEST(BundledServer, AListenerOfAnotherUserIsNeverTakenForOurs) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    LogCapture log;
    const int port = unused_port();
    const LoopbackAddress address{"127.0.0.1", static_cast<std::uint16_t>(port)};
    // Checked before the listener exists, so that the Foreign result below can come only from the
    // child.
    EXPECT_EQ(check_listener(address).kind, ListenerCheck::Kind::Nobody);

    constexpr uid_t kNobody = 65534;
    ForeignListener other(port, kNobody);
    ASSERT_TRUE(other.ok());
    const ListenerCheck check = check_listener(address);
    EXPECT_EQ(check.kind, ListenerCheck::Kind::Foreign);
    EXPECT_EQ(check.uid, kNobody);

    BundledServer server(kServer);
    server.ensure_started(address, kSphinx);
    const BundledStatus status = server.status();
    EXPECT_EQ(status.phase, Phase::Foreign);
    EXPECT_FALSE(status.serving);
    EXPECT_NE(status.error.find("端口 " + std::to_string(port)), std::string::npos) << status.error;
    EXPECT_NE(status.error.find("uid 65534"), std::string::npos) << status.error;
    EXPECT_FALSE(log.contains("starting the bundled recognition server")) << "nothing started over it";
    EXPECT_TRUE(log.contains("is held by a program of another user (uid 65534)")) << log.text();
}

// The address asked about is IPv4 while the listener is an IPv6 socket, so check_listener has to
// look beyond IPv4 sockets to find it.
TEST(BundledServer, OurOwnListenerIsOurs) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;  // the wildcard of both families covers 127.0.0.1
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    // The port was left at 0, so bind picked a free one; this reads it back into a.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const LoopbackAddress address{"127.0.0.1", ntohs(a.sin6_port)};
    EXPECT_EQ(check_listener(address).kind, ListenerCheck::Kind::Ours);
    close(fd);
}

TEST(BundledServer, AnotherModelRestartsOnlyOurOwnServer) {
    LogCapture log;
    // The server sizes its compute threads by the CPUs it may use: two, as on the
    // machines this runs on (the child inherits the mask).
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    cpu_set_t before;
    // Saved so that the last line can restore it; the mask belongs to the thread and would
    // otherwise carry over into later tests.
    sched_getaffinity(0, sizeof before, &before);
    sched_setaffinity(0, sizeof two, &two);
    // whisper-tiny from the shared cache, without asking the hub.
    ScopedEnv offline("HF_HUB_OFFLINE", "1");

    const int port = unused_port();
    const LoopbackAddress address{"127.0.0.1", static_cast<std::uint16_t>(port)};
    BundledServer server(kServer);
    server.ensure_started(address, kSphinx);
    ASSERT_TRUE(wait_until([&] { return phase(server) == Phase::Ready; }, kLoad)) << log.text();
    EXPECT_EQ(server.status().model, kSphinx);

    server.ensure_started(address, "openai/whisper-tiny");
    // Both messages are expected without waiting, so the old server has to be stopped by the time
    // ensure_started returns; only the new one's loading is waited for.
    EXPECT_TRUE(log.contains("The speech model changed from pocketsphinx to openai/whisper-tiny: restarting"));
    EXPECT_TRUE(log.contains("Bundled recognition server stopped"));
    // Waiting for either outcome ends the wait as soon as a load fails, rather than after the full
    // kLoad; the next check then tells which it was.
    ASSERT_TRUE(wait_until([&] { return phase(server) == Phase::Ready || phase(server) == Phase::Failed; }, kLoad))
        << log.text();
    EXPECT_EQ(phase(server), Phase::Ready) << log.text();
    EXPECT_EQ(server.status().model, "openai/whisper-tiny");
    EXPECT_FALSE(server.status().downloaded) << "it was in the cache";
    server.ensure_started(address, "openai/whisper-tiny");  // the same model: nothing happens
    EXPECT_EQ(phase(server), Phase::Ready);
    server.stop();

    // A server we did not start keeps running whatever model is asked for.
    const int other_port = unused_port();
    // Started directly by the test rather than through a BundledServer, so to the object below it
    // is a server that somebody else runs.
    ChildProcess theirs(
        {kServer.string(), "--engine", "pocketsphinx", "--host", "127.0.0.1", "--port", std::to_string(other_port)});
    ASSERT_TRUE(theirs.wait_for_line("sotto-server listening on", kLoad)) << theirs.err();
    const LoopbackAddress other{"127.0.0.1", static_cast<std::uint16_t>(other_port)};
    BundledServer second(kServer);
    second.ensure_started(other, "openai/whisper-tiny");
    EXPECT_EQ(phase(second), Phase::External);
    // Asking first for a different model and then for the one this server runs shows that the
    // model plays no part once the server is External.
    second.ensure_started(other, kSphinx);
    EXPECT_EQ(phase(second), Phase::External);
    // stop() on an object that started nothing must leave the process it found alone, which the
    // next two checks confirm.
    second.stop();
    EXPECT_TRUE(theirs.running()) << "never stopped by us";
    EXPECT_TRUE(answers(other_port));
    theirs.stop();
    sched_setaffinity(0, sizeof before, &before);
}

}  // namespace
}  // namespace sotto::test
