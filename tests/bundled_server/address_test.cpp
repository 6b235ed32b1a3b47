/*
 * Runs bundled_server_address over a table of backend, effective URL and built-in URL, and checks
 * when it yields a loopback host and port and when it yields nothing.
 */
#include "bundled_server/bundled_server.hpp"

#include <gtest/gtest.h>

namespace sotto {
namespace {

TEST(BundledServerAddress, OnlyTheBuiltInLoopbackEndpointOfTheSelfHostedBackend) {
    struct Case {
        std::string backend, effective, builtin;
        std::optional<LoopbackAddress> expected;
    };
    const std::string builtin = "ws://127.0.0.1:8848/";
    // An address needs the selfhost backend, an effective URL equal to the built-in one, plain ws,
    // and a loopback host. The first four rejected rows break one of these each. The brackets
    // around ::1 belong to the URL, not to the host.
    const std::vector<Case> cases = {
        {"selfhost", builtin, builtin, LoopbackAddress{"127.0.0.1", 8848}},
        {"selfhost", "ws://localhost:9000/asr", "ws://localhost:9000/asr", LoopbackAddress{"localhost", 9000}},
        {"selfhost", "ws://[::1]:8848/", "ws://[::1]:8848/", LoopbackAddress{"::1", 8848}},
        {"volcano", builtin, builtin, std::nullopt},                  // the cloud backend
        {"selfhost", "ws://127.0.0.1:9999/", builtin, std::nullopt},  // a server the user chose
        {"selfhost", "ws://asr.example.org:8848/", "ws://asr.example.org:8848/", std::nullopt},  // not loopback
        {"selfhost", "wss://127.0.0.1:8848/", "wss://127.0.0.1:8848/", std::nullopt},            // TLS: not ours
        {"selfhost", "not a url", "not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend + " " + c.effective + " / " + c.builtin);
        EXPECT_EQ(bundled_server_address(c.backend, c.effective, c.builtin), c.expected);
    }
}

}  // namespace
}  // namespace sotto
