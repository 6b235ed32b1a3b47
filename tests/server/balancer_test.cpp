// sotto-server's health endpoint, and two servers behind Debian's HAProxy on loopback
// as a shared deployment would run them (see the README).

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "server/process.hpp"
#include "support/records.hpp"
#include "support/test_support.hpp"

namespace sotto::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Real server processes are started here, alone and behind a real HAProxy, and judged from outside
// by HTTP answers, probe sessions and log text. A session is a run of ws_probe.py whose JSON
// output session_text turns into either the recognised text or a failure description, so one
// comparison checks both. Counting "started (language" in a server's log tells how many sessions
// that server took. The balancer test needs its order: the servers must be ready before the
// proxy's configuration is built from their ports, and health-checked before clients connect.
const std::string kGoforwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";
const std::string kGoforwardText = "go forward ten meters";
const std::string kHaproxy = "/usr/sbin/haproxy";

std::string describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::string port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return url.substr(colon + 1, url.size() - colon - 2);
}

// An HTTP request with curl: "<status>\n<body>".
std::string http(const std::string& method, const std::string& url) {
    // curl writes the status after the body, on a line of its own. The last newline therefore
    // splits the two even when the body has newlines itself.
    auto r = run_process({"/usr/bin/curl", "-s", "-X", method, "-o", "-", "-w", "\n%{http_code}", url}, 30s);
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return "no answer: " + describe(r);
    return r.out.substr(nl + 1) + "\n" + r.out.substr(0, nl);
}

// The final text of one probe session, or a description of what went wrong.
std::string session_text(const ProcessResult& r) {
    std::string final_text;
    bool ready = false;
    for (auto& line : json_lines(r.out)) {
        if (!line.contains("recv")) continue;
        const auto type = line["recv"].value("type", "");
        if (type == "ready") ready = true;
        if (type == "final") final_text = line["recv"].value("text", "");
    }
    // The description cannot equal an expected transcript, so a caller comparing the result with
    // one fails and prints the probe's output.
    if (r.exit_code != 0 || !ready || final_text.empty()) return "failed session: " + describe(r);
    return final_text;
}

// Blocks until the probe exits or 120 s pass; callers that want sessions side by side wrap it in
// std::async.
ProcessResult stream(const std::string& url, bool realtime) {
    std::vector<std::string> argv{"/usr/bin/python3", source_path("tests/server/ws_probe.py"), "stream", url,
                                  kGoforwardRaw};
    if (realtime) argv.push_back("--realtime");
    return run_process(argv, 120s);
}

TEST(ServerHealth, AnswersWithTheFreeRecognisersWithoutATokenOrARecognition) {
    TempDir dir;
    std::ofstream(dir.path() / "token") << "health-check-needs-no-token\n";
    ServerProcess server({"--max-sessions", "2", "--token-file", (dir.path() / "token").string()});
    ASSERT_TRUE(server.ready()) << server.log();
    auto http_url = server.url();
    http_url.replace(0, 2, "http");

    // http() sends no token although the server was given a token file, so a 200 here shows that
    // the endpoint asks for none.
    EXPECT_EQ(http("GET", http_url + "healthz"),
              "200\n{\"status\":\"ok\",\"free_decoders\":2,\"decoders\":2,\"state\":\"ready\",\"progress\":1}");
    // One recogniser taken by a session.
    auto hold = std::async(std::launch::async, [&] {
        // run_process blocks until the probe exits, hence the separate thread. A future from
        // std::async also waits in its destructor, so a failed assertion below still joins the
        // probe before the test returns.
        return run_process({"/usr/bin/python3", source_path("tests/server/ws_probe.py"), "hold", server.url(), "30",
                            "--token", "health-check-needs-no-token"},
                           60s);
    });
    // Without this wait the requests below could arrive before the session has its recogniser and
    // still read two free ones.
    ASSERT_TRUE(wait_until([&] { return server.log().find("started (language") != std::string::npos; }, 30s))
        << server.log();
    const struct {
        const char* method;
        const char* path;
        std::string answer;
    } cases[] = {
        {"GET", "healthz",
         "200\n{\"status\":\"ok\",\"free_decoders\":1,\"decoders\":2,\"state\":\"ready\",\"progress\":1}"},
        {"GET", "healthz?full",
         "200\n{\"status\":\"ok\",\"free_decoders\":1,\"decoders\":2,\"state\":\"ready\",\"progress\":1}"},
        {"POST", "healthz", "405\n"},
        {"GET", "other", "400\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto answer = http(c.method, http_url + c.path);
        // Only the beginning is compared, so "405\n" fixes the status and leaves the body open,
        // while the 200 cases spell out the JSON as well.
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    }
    // The session holding the recogniser is the only one that ever started.
    EXPECT_EQ(count(server.log(), "started (language"), 1u) << server.log();
    // The server is stopped first because get() blocks until the probe has exited, and its session
    // may still be open.
    server.stop();
    hold.get();
}

// Debian's haproxy in the foreground, logging to a file; stopped with the test.
class Haproxy {
public:
    // Returns once the process id is known. The thread started here uses `this`, so the object has
    // to stay where it is; the future member rules out copying and the declared destructor
    // suppresses moving.
    Haproxy(const std::filesystem::path& dir, const std::string& config) : dir_(dir) {
        std::ofstream(dir / "haproxy.cfg") << config;
        const auto pid_file = dir / "haproxy.pid";
        run_ = std::async(std::launch::async, [this, pid_file] {
            // The shell writes its own process id and then exec replaces it with haproxy under
            // that same id, so a later kill() reaches haproxy itself. With -db it stays in the
            // foreground, so this call lasts as long as the proxy does. The paths go in as $1 to
            // $3 and need no quoting of their own.
            return run_process(
                {"/bin/sh", "-c", "echo $$ > \"$1\"; exec " + kHaproxy + " -db -f \"$2\" 2> \"$3\"", "sh",
                 pid_file.string(), (dir_ / "haproxy.cfg").string(), (dir_ / "haproxy.log").string()},
                600s);
        });
        // The shell's redirection creates the file before echo fills it, so existence alone is not
        // enough: std::stoi throws on empty text.
        wait_until([&] { return std::filesystem::exists(pid_file) && !read_text(pid_file).empty(); }, 20s);
        pid_ = std::stoi(read_text(pid_file));
    }
    ~Haproxy() {
        // The signal must precede get(), which would otherwise wait for the 600 s limit. The guard
        // keeps zero and negative values from kill(), which takes them to mean whole groups of
        // processes.
        if (pid_ > 0) kill(pid_, SIGTERM);
        run_.get();
    }
    std::string log() const { return read_text(dir_ / "haproxy.log"); }

private:
    std::filesystem::path dir_;
    std::future<ProcessResult> run_;
    int pid_ = -1;
};

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0, which asks the kernel to choose a free one; getsockname then
    // reads back the choice, and close releases it for the proxy to bind.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(ServerBehindHaproxy, SpreadsSessionsAndRoutesAroundAStoppedServer) {
    if (!std::filesystem::exists(kHaproxy)) GTEST_SKIP() << "haproxy is not installed";
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    // Two sessions per server match "maxconn 2" in the configuration below, so four simultaneous
    // clients can only be served at once by using both.
    ServerProcess a({"--max-sessions", "2"});
    ServerProcess b({"--max-sessions", "2"});
    ASSERT_TRUE(a.ready()) << a.log();
    ASSERT_TRUE(b.ready()) << b.log();
    TempDir dir;
    const auto port = std::to_string(free_port());
    // The configuration the README shows, with loopback addresses.
    Haproxy haproxy(dir.path(),
                    "global\n"
                    "    maxconn 200\n"
                    "defaults\n"
                    "    mode http\n"
                    "    timeout connect 5s\n"
                    "    timeout client 60s\n"
                    "    timeout server 60s\n"
                    "    timeout tunnel 10m\n"
                    "    timeout queue 60s\n"
                    "    retries 2\n"
                    "    option redispatch 1\n"
                    "    retry-on conn-failure empty-response\n"
                    "frontend sotto\n"
                    "    bind 127.0.0.1:" +
                        port +
                        "\n"
                        "    default_backend sotto_servers\n"
                        "backend sotto_servers\n"
                        "    balance leastconn\n"
                        "    option httpchk\n"
                        "    http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host localhost\n"
                        "    http-check expect status 200\n"
                        "    default-server check inter 1s fall 2 rise 2 maxconn 2\n"
                        "    server a 127.0.0.1:" +
                        port_of(a.url()) +
                        "\n"
                        "    server b 127.0.0.1:" +
                        port_of(b.url()) + "\n");
    const std::string url = "ws://127.0.0.1:" + port + "/";
    // Both servers are being checked.
    ASSERT_TRUE(wait_until(
        [&] {
            return a.log().find("health check from") != std::string::npos &&
                   b.log().find("health check from") != std::string::npos;
        },
        30s))
        << haproxy.log();

    // Four clients at once, spoken in real time: all succeed, both servers serve.
    std::vector<std::future<ProcessResult>> four;
    // The lambdas hold `url` by reference, which is fine because the futures are declared after it
    // and are collected below.
    for (int i = 0; i < 4; ++i) four.push_back(std::async(std::launch::async, [&] { return stream(url, true); }));
    for (auto& f : four) EXPECT_EQ(session_text(f.get()), kGoforwardText) << haproxy.log();
    // At least one session each is asked for, not two, which leaves the exact split to the
    // balancer.
    EXPECT_GE(count(a.log(), "started (language"), 1u);
    EXPECT_GE(count(b.log(), "started (language"), 1u);
    std::printf("sessions: a %zu, b %zu\n", count(a.log(), "started (language"), count(b.log(), "started (language"));

    // b stops. New sessions keep succeeding, before and after the checks notice.
    ASSERT_EQ(b.stop(), 0) << b.log();
    const auto stopped_at = Clock::now();
    // Taken after the first four sessions have finished, so the difference checked at the end
    // comes only from sessions begun after b stopped.
    const auto a_before = count(a.log(), "started (language");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(session_text(stream(url, false)), kGoforwardText) << haproxy.log();
    ASSERT_TRUE(wait_until([&] { return haproxy.log().find("sotto_servers/b is DOWN") != std::string::npos; }, 30s))
        << haproxy.log();
    std::printf("b marked DOWN %.2f s after it stopped (checks every 1 s, 2 failures)\n",
                std::chrono::duration<double>(Clock::now() - stopped_at).count());
    std::vector<std::future<ProcessResult>> after;
    // Only a is left, with room for two, so the proxy queues the clients beyond that until a place
    // is free.
    for (int i = 0; i < 4; ++i) after.push_back(std::async(std::launch::async, [&] { return stream(url, false); }));
    for (auto& f : after) EXPECT_EQ(session_text(f.get()), kGoforwardText) << haproxy.log();
    // Two sessions one after another and four together make six. Equality also shows that no
    // retried connection started a session twice.
    EXPECT_EQ(count(a.log(), "started (language"), a_before + 6) << a.log();
    EXPECT_EQ(a.stop(), 0) << a.log();
}

}  // namespace
}  // namespace sotto::test
