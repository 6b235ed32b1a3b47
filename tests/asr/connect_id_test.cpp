/*
 * Makes 1000 connect ids and checks that each is a lower-case version 4 UUID of 36 characters; a
 * set shows that no two are equal.
 */
#include "asr/connect_id.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

TEST(AsrConnectId, RandomLowerCaseVersion4Uuids) {
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = sotto::asr::make_connect_id();
        ASSERT_TRUE(id.ok());
        ASSERT_EQ(id->size(), 36u);
        ASSERT_TRUE(std::regex_match(*id, v4)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
