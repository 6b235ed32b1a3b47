#pragma once
// What both hotkey suites share: the report function handed to the tracker, the
// reports it has made, and a tracker put back to its initial state around each test.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/tracker.hpp"

namespace sotto::hotkey {

inline std::vector<bool>& reports() {
    static std::vector<bool> r;
    return r;
}

inline void record(bool pressed) { reports().push_back(pressed); }

inline HotkeyConfig chord(std::vector<std::string> modifiers, std::string key) {
    HotkeyConfig config;
    config.modifiers = std::move(modifiers);
    config.key = std::move(key);
    return config;
}

class ReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_state();
        reports().clear();
    }
    void TearDown() override { reset_state(); }
};

}  // namespace sotto::hotkey
