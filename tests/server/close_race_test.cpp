// sotto-server closing a session while the client keeps sending: a raw client on a
// plain TCP socket writes the WebSocket frames itself, so the test decides exactly
// which frames go out together and when, relative to the server's error reply and
// close frame. Whatever the client sends, every session must end (the server logs
// "connection closed") rather than linger until the teardown guard cuts it and keep
// its connection slot for ever.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Opcode : std::uint8_t { CONTINUATION = 0, TEXT = 1, BINARY = 2, RESERVED_DATA = 3, CLOSE = 8, PING = 9 };

// One client frame, masked as clients must (unless `masked` is false).
std::string frame(std::uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true,
                  std::uint8_t rsv = 0) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | payload.size());
    } else if (payload.size() < 65536) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    const char key[4] = {0x11, 0x5a, 0x3c, 0x7e};
    if (masked) out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

// The header of a masked binary frame announcing `length` bytes, without any of them.
std::string header_only(std::uint64_t length) {
    std::string out;
    out += static_cast<char>(0x80 | BINARY);
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    out.append("\x11\x5a\x3c\x7e", 4);
    return out;
}

std::string close_frame(std::uint16_t code) {
    return frame(CLOSE, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
}

struct ServerFrame {
    std::uint8_t opcode = 0;
    std::string payload;
};

// A client connection that speaks WebSocket by hand.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        local_port_ = ntohs(addr.sin_port);
        send(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const auto deadline = Clock::now() + 30s;
        while (in_.find("\r\n\r\n") == std::string::npos && receive(deadline)) {}
        const auto end = in_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        upgraded_ = in_.rfind("HTTP/1.1 101", 0) == 0;
        in_.erase(0, end + 4);
    }
    ~RawClient() { close_socket(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool upgraded() const { return upgraded_; }
    int local_port() const { return local_port_; }

    // One write() of all of `bytes` (fails quietly once the server has gone).
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads until a frame with `opcode` has arrived; false at the end of the stream
    // or after 30 s.
    bool wait_for_frame(std::uint8_t opcode) {
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            parse();
            for (const auto& f : frames_) {
                if (f.opcode == opcode) return true;
            }
            if (!receive(deadline)) return false;
        }
    }

    // Reads until the server ends the TCP connection; false when it has not after 30 s.
    bool wait_for_end() {
        const auto deadline = Clock::now() + 30s;
        while (!eof_) {
            if (!receive(deadline) && !eof_) return false;
        }
        parse();
        return true;
    }

    // Ends the connection from this side, as a client does once the server has.
    void close_socket() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    const std::vector<ServerFrame>& frames() {
        parse();
        return frames_;
    }

private:
    // Appends what arrives before `deadline` to in_; false on EOF, error or time-out.
    bool receive(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const auto n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Moves the whole server frames at the start of in_ to frames_.
    void parse() {
        for (;;) {
            if (in_.size() < 2) return;
            const auto b1 = static_cast<std::uint8_t>(in_[1]);
            std::size_t header = 2;
            std::uint64_t length = b1 & 0x7f;
            if (length == 126) {
                header = 4;
                if (in_.size() < header) return;
                length = (std::uint64_t{static_cast<std::uint8_t>(in_[2])} << 8) | static_cast<std::uint8_t>(in_[3]);
            } else if (length == 127) {
                header = 10;
                if (in_.size() < header) return;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(in_[i]);
            }
            if (in_.size() < header + length) return;
            frames_.push_back({static_cast<std::uint8_t>(in_[0] & 0x0f), in_.substr(header, length)});
            in_.erase(0, header + length);
        }
    }

    int fd_ = -1;
    int local_port_ = 0;
    bool upgraded_ = false;
    bool eof_ = false;
    std::string in_;
    std::vector<ServerFrame> frames_;
};

int port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
}

// Frames that make Beast fail the connection when it reads them.
struct ProtocolFault {
    const char* name;
    std::string bytes;
};

const std::vector<ProtocolFault>& protocol_faults() {
    static const std::vector<ProtocolFault> faults{
        {"text that is not UTF-8", frame(TEXT, "ok \xc3\x28 no")},
        {"first fragment of a text that is not UTF-8", frame(TEXT, "\xff\xfe", false)},
        {"reserved opcode", frame(RESERVED_DATA, "x")},
        {"reserved bit set", frame(TEXT, "{}", true, true, 4)},
        {"unmasked client frame", frame(TEXT, "{}", true, false)},
        {"continuation with nothing to continue", frame(CONTINUATION, "x")},
        {"fragmented ping", frame(PING, "p", false)},
        {"ping longer than 125 bytes", frame(PING, std::string(126, 'p'))},
        {"close frame with a one-byte body", frame(CLOSE, "\x03")},
        {"close frame with a reserved code", close_frame(1005)},
        {"message far over the size limit", header_only(std::uint64_t{64} << 20)},
    };
    return faults;
}

// When the faulty frame goes out, relative to the non-JSON text that starts the
// server's close.
enum class When { OneWrite, BackToBack, AfterErrorReply, AfterServerClose };

const char* describe(When when) {
    switch (when) {
        case When::OneWrite: return "all frames in one write";
        case When::BackToBack: return "each frame in its own write, back to back";
        case When::AfterErrorReply: return "after the server's error reply arrived";
        case When::AfterServerClose: return "after the server's close frame arrived";
    }
    return "";
}

// Which session of the server a client's connection is, from the server's log.
std::optional<std::string> session_of(const ServerProcess& server, int local_port) {
    std::optional<std::string> id;
    const std::regex line("\\[session (\\d+)\\] connection from 127\\.0\\.0\\.1:" + std::to_string(local_port) + "\\b");
    wait_until(
        [&] {
            std::smatch m;
            const auto log = server.log();
            if (!std::regex_search(log, m, line)) return false;
            id = m[1];
            return true;
        },
        30s);
    return id;
}

// What one client saw, and which session it was.
struct Exchange {
    std::string problem;  // empty when the exchange went as far as the client's close
    std::string id;
    int local_port = 0;
    bool ended = false;  // the server ended the TCP connection
    std::vector<ServerFrame> frames;
};

// Busy-waits `us` microseconds (a sleep would round up to the scheduler's tick).
void spin_for(std::chrono::microseconds us) {
    const auto until = Clock::now() + us;
    while (Clock::now() < until) {}
}

// One connection: the non-JSON text, `fault` sent as `when` says (`delay` later),
// then the client's own close; reads until the server ends the connection.
Exchange exchange(const ServerProcess& server, const ProtocolFault& fault, When when,
                  std::chrono::microseconds delay = {}) {
    Exchange out;
    RawClient client(port_of(server.url()));
    if (!client.upgraded()) {
        out.problem = "no WebSocket upgrade";
        return out;
    }
    out.local_port = client.local_port();
    const std::string not_json = frame(TEXT, "this is not json");
    const std::string client_close = close_frame(1000);
    switch (when) {
        case When::OneWrite: client.send(not_json + fault.bytes + client_close); break;
        case When::BackToBack:
            client.send(not_json);
            client.send(fault.bytes);
            client.send(client_close);
            break;
        case When::AfterErrorReply:
        case When::AfterServerClose:
            client.send(not_json);
            if (!client.wait_for_frame(when == When::AfterErrorReply ? TEXT : CLOSE)) {
                out.problem = "no reply to the non-JSON text";
                return out;
            }
            spin_for(delay);
            client.send(fault.bytes);
            client.send(client_close);
            break;
    }
    out.ended = client.wait_for_end();
    client.close_socket();
    out.frames = client.frames();
    return out;
}

// Checks what the client saw, then that the server ended the session itself rather
// than leave it to the teardown guard.
void expect_session_ended(const ServerProcess& server, const Exchange& x) {
    ASSERT_EQ(x.problem, "");
    EXPECT_TRUE(x.ended) << "the server kept the connection open";
    // The reply to the non-JSON text reaches the client whatever follows it.
    ASSERT_FALSE(x.frames.empty());
    EXPECT_EQ(x.frames.front().opcode, TEXT);
    EXPECT_NE(x.frames.front().payload.find("invalid message: not valid JSON"), std::string::npos)
        << x.frames.front().payload;

    const auto id = session_of(server, x.local_port);
    ASSERT_TRUE(id.has_value()) << server.log();
    const std::string closed = "[session " + *id + "] connection closed";
    const std::string dropped =
        "[session " + *id + "] 127.0.0.1:" + std::to_string(x.local_port) + " did not finish closing";
    ASSERT_TRUE(wait_until(
        [&] {
            const auto log = server.log();
            return log.find(closed) != std::string::npos || log.find(dropped) != std::string::npos;
        },
        30s))
        << server.log();
    const auto log = server.log();
    EXPECT_EQ(log.find(dropped), std::string::npos) << "the session hung until the teardown guard";
    EXPECT_NE(log.find(closed), std::string::npos) << "the session never ended";
}

class ServerCloseRace : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.log(); }
    void TearDown() override {
        // Every session ended, so none is left for a stop to wait for.
        EXPECT_EQ(server_.stop(), 0);
        EXPECT_EQ(server_.log().find("still open"), std::string::npos) << server_.log();
    }

    ServerProcess server_{{"--max-sessions", "1", "--max-per-address", "0", "--max-pending", "64"}};
};

// Each protocol error, with the frames going out together, one after another, or
// after the server's reply or close frame has arrived.
TEST_F(ServerCloseRace, EachProtocolErrorAtEachMomentOfTheCloseEndsTheSession) {
    for (const auto when : {When::OneWrite, When::BackToBack, When::AfterErrorReply, When::AfterServerClose}) {
        for (const auto& fault : protocol_faults()) {
            SCOPED_TRACE(std::string(fault.name) + ", " + describe(when));
            expect_session_ended(server_, exchange(server_, fault, when));
        }
    }
}

// The moment that matters is a short one: the protocol error must reach the server
// while its close frame is being written. Clients that send the faulty frame at
// staggered moments after the error reply, several at a time, hit it now and then
// (a few in a hundred on a loaded machine); a run of hundreds hits it nearly always.
TEST_F(ServerCloseRace, ProtocolErrorsRacingTheCloseFrameNeverLeaveASessionHanging) {
    constexpr int kAttempts = 320;
    constexpr int kAtOnce = 8;
    const auto& faults = protocol_faults();
    std::vector<Exchange> seen(kAttempts);
    for (int batch = 0; batch < kAttempts; batch += kAtOnce) {
        std::vector<std::thread> clients;
        for (int i = batch; i < batch + kAtOnce; ++i) {
            clients.emplace_back([&, i] {
                const std::chrono::microseconds delay((i * 37) % 400);
                seen[i] = exchange(server_, faults[i % faults.size()], When::AfterErrorReply, delay);
            });
        }
        for (auto& c : clients) c.join();
    }
    for (int i = 0; i < kAttempts; ++i) {
        SCOPED_TRACE(std::string(faults[i % faults.size()].name) + ", attempt " + std::to_string(i));
        expect_session_ended(server_, seen[i]);
        if (::testing::Test::HasFailure()) break;  // one report is enough
    }
}

}  // namespace
}  // namespace sotto::test
