/*
 * Checks how an Error builds its chain of messages and how Result and Status carry it.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

using sotto::Error;
using sotto::Result;

TEST(Error, RendersMessageAloneAndFullChain) {
    const Error inner = Error::with_cause("Failed to read config file: /x/config.toml", "No such file or directory");
    // The inner error is const, so context has to return a new error with the added message in
    // front. Plain {} prints that message alone, while {:#} joins the chain with colons.
    const Error outer = inner.context("Config load failed");
    EXPECT_EQ(fmt::format("{}", outer), "Config load failed");
    EXPECT_EQ(fmt::format("{:#}", outer),
              "Config load failed: Failed to read config file: /x/config.toml: No such file or directory");
    EXPECT_EQ(outer.full(), fmt::format("{:#}", outer));
    EXPECT_EQ(fmt::format("{:#}", Error("alone")), "alone");
}

TEST(Error, ResultCarriesValueOrError) {
    Result<int> ok = 7;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    Result<int> bad = Error("nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "nope");
    EXPECT_EQ(bad.value_or(3), 3);
    Result<int> wrapped = Result<int>(Error("inner")).context("outer");
    EXPECT_EQ(wrapped.error().full(), "outer: inner");
    // A default Status means success, so no value has to be given.
    sotto::Status st;
    EXPECT_TRUE(st);
    // The errno value becomes the cause, as its system text.
    sotto::Status failed = Error::from_errno("Failed to open log file", ENOENT);
    EXPECT_EQ(failed.error().full(), "Failed to open log file: No such file or directory");
}
