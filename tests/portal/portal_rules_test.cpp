// The rules every portal client follows: what a response code means, and the
// paths the portal will use for a request or a session.
#include "portal/portal.hpp"

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace {

using sotto::portal::PortalResponse;

TEST(PortalResponse, Codes) {
    const std::pair<std::uint32_t, PortalResponse> cases[] = {{0, PortalResponse::Success},
                                                              {1, PortalResponse::Cancelled},
                                                              {2, PortalResponse::Failed},
                                                              {3, PortalResponse::Failed},
                                                              {0xFFFFFFFF, PortalResponse::Failed}};
    for (const auto& [code, want] : cases) EXPECT_EQ(sotto::portal::portal_response(code), want) << code;
}

TEST(PortalPaths, FromSenderAndToken) {
    EXPECT_EQ(sotto::portal::portal_request_path(":1.42", "sotto_1"),
              "/org/freedesktop/portal/desktop/request/1_42/sotto_1");
    EXPECT_EQ(sotto::portal::portal_session_path(":1.3", "sotto_session_2"),
              "/org/freedesktop/portal/desktop/session/1_3/sotto_session_2");
    // Every dot of a longer unique name.
    EXPECT_EQ(sotto::portal::portal_request_path(":12.345.6", "t"),
              "/org/freedesktop/portal/desktop/request/12_345_6/t");

    const std::pair<const char*, bool> tokens[] = {{"sotto_1", true}, {"A9", true},   {"", false},     {"a-b", false},
                                                   {"a/b", false},    {"a.b", false}, {"汉字", false}, {"_", true}};
    for (const auto& [token, valid] : tokens) EXPECT_EQ(sotto::portal::valid_portal_token(token), valid) << token;
}

}  // namespace
