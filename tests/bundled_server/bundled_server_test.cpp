// The bundled server as a real child process: started, ready, stopped; never
// started over another server; gone when the program that started it is killed.

#include "bundled_server/bundled_server.hpp"

#include <netinet/in.h>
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

TEST(BundledServer, StartsWhenNothingAnswersAndStopsWithTheProgram) {
    LogCapture log;
    const int port = unused_port();
    const LoopbackAddress address{"127.0.0.1", static_cast<std::uint16_t>(port)};
    {
        BundledServer server(kServer);
        server.ensure_started(address);
        EXPECT_NE(server.state(), BundledServer::State::Failed) << log.text();
        ASSERT_TRUE(wait_until([&] { return server.state() == BundledServer::State::Ready; }, kLoad)) << log.text();
        EXPECT_TRUE(answers(port));
        server.ensure_started(address);  // running already: nothing happens
        EXPECT_EQ(server.state(), BundledServer::State::Ready);

        // A second program finds the port answering and leaves it alone.
        BundledServer second(kServer);
        second.ensure_started(address);
        EXPECT_EQ(second.state(), BundledServer::State::External);
    }
    EXPECT_TRUE(wait_until([&] { return !answers(port); }, 10s)) << "stopped with its owner";
    EXPECT_TRUE(log.contains("starting the bundled recognition server"));
    EXPECT_TRUE(log.contains("Bundled recognition server is ready at ws://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_TRUE(log.contains("Bundled recognition server stopped"));
    EXPECT_FALSE(log.contains("exited with status")) << "our own stop is not reported as a failure";
}

TEST(BundledServer, AMissingServerProgramFailsClearly) {
    LogCapture log;
    BundledServer server("/nonexistent/sotto-server");
    server.ensure_started({"127.0.0.1", static_cast<std::uint16_t>(unused_port())});
    EXPECT_EQ(server.state(), BundledServer::State::Failed);
    EXPECT_TRUE(log.contains("Cannot start the bundled recognition server: /nonexistent/sotto-server is missing"));
}

TEST(BundledServer, AServerThatDiesIsReportedAndStartedAgainOnTheNextNeed) {
    LogCapture log;
    const int port = unused_port();
    const LoopbackAddress address{"127.0.0.1", static_cast<std::uint16_t>(port)};
    BundledServer server(kServer);
    server.ensure_started(address);
    ASSERT_TRUE(wait_until([&] { return server.state() == BundledServer::State::Ready; }, kLoad)) << log.text();
    ASSERT_EQ(
        std::system(("pkill -KILL -f 'sotto-server .*--host 127.0.0.1 --port " + std::to_string(port) + "$'").c_str()),
        0);
    ASSERT_TRUE(wait_until([&] { return server.state() == BundledServer::State::Failed; }, 10s));
    EXPECT_TRUE(log.wait_for("Bundled recognition server ended by signal 9", 10s));
    server.ensure_started(address);
    EXPECT_TRUE(wait_until([&] { return server.state() == BundledServer::State::Ready; }, kLoad)) << log.text();
}

TEST(BundledServer, TheServerEndsWhenItsProgramIsKilled) {
    const int port = unused_port();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t program = fork();
    if (program == 0) {
        close(ready[0]);
        BundledServer server(kServer);
        server.ensure_started({"127.0.0.1", static_cast<std::uint16_t>(port)});
        if (wait_until([&] { return server.state() == BundledServer::State::Ready; }, kLoad)) {
            (void)!write(ready[1], "r", 1);
        }
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool got = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_TRUE(got) << "the server never became ready";
    EXPECT_TRUE(wait_until([&] { return !answers(port); }, 15s)) << "the server outlived the program that started it";
}

}  // namespace
}  // namespace sotto::test
