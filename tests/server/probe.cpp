/*
 * Runs the Python WebSocket client and judges a session by the JSON lines it prints. Records with
 * "recv" hold the server's messages and one with "closed" holds the close code; the two session
 * checks combine these and report through GoogleTest, so they must be called from a running test.
 */
#include "server/probe.hpp"

#include <gtest/gtest.h>

#include "server/process.hpp"
#include "support/records.hpp"

namespace sotto::test {

using json = nlohmann::json;

ProcessResult probe(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{"/usr/bin/python3", source_path("tests/server/ws_probe.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, timeout);
}

std::vector<json> received(const ProcessResult& r) {
    std::vector<json> out;
    for (auto& line : json_lines(r.out)) {
        if (line.contains("recv")) out.push_back(line["recv"]);
    }
    return out;
}

// Takes the first numeric code. A record whose "closed" is not a number is passed over, so the
// result can be empty although such a record exists.
std::optional<int> close_code(const ProcessResult& r) {
    for (auto& line : json_lines(r.out)) {
        if (line.contains("closed") && line["closed"].is_number()) return line["closed"].get<int>();
    }
    return std::nullopt;
}

std::string describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err;
}

std::string expect_good_session(const ProcessResult& r, std::size_t min_partials) {
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    const auto msgs = received(r);
    // front() needs an element, so a run without messages fails and returns an empty text here.
    if (msgs.empty()) {
        ADD_FAILURE() << describe(r);
        return {};
    }
    EXPECT_EQ(msgs.front().value("type", ""), "ready") << describe(r);
    std::size_t partials = 0;
    std::string final_text;
    bool have_final = false;
    // Starts after the ready message, so a second ready counts as unexpected.
    for (std::size_t i = 1; i < msgs.size(); ++i) {
        const auto type = msgs[i].value("type", "");
        if (type == "partial") {
            EXPECT_FALSE(have_final) << "partial after the final\n" << describe(r);
            EXPECT_FALSE(msgs[i].value("text", "").empty());
            ++partials;
        } else if (type == "final") {
            EXPECT_FALSE(have_final) << describe(r);
            have_final = true;
            final_text = msgs[i].value("text", "");
        } else {
            ADD_FAILURE() << "unexpected message " << msgs[i].dump() << "\n" << describe(r);
        }
    }
    EXPECT_TRUE(have_final) << describe(r);
    EXPECT_GE(partials, min_partials) << describe(r);
    // An empty close code is unequal to 1000, so a missing close fails as well.
    EXPECT_EQ(close_code(r), 1000) << describe(r);
    return final_text;
}

void expect_refused(const ProcessResult& r, const std::string& error) {
    const auto msgs = received(r);
    ASSERT_FALSE(msgs.empty()) << describe(r);
    // With a single message this loop does not run, which makes ready optional. A partial or final
    // before the error fails.
    for (std::size_t i = 0; i + 1 < msgs.size(); ++i) EXPECT_EQ(msgs[i].value("type", ""), "ready") << describe(r);
    EXPECT_EQ(msgs.back().value("type", ""), "error") << describe(r);
    EXPECT_NE(msgs.back().value("message", "").find(error), std::string::npos) << "expected \"" << error << "\"\n"
                                                                               << describe(r);
    EXPECT_TRUE(close_code(r).has_value()) << describe(r);
}

}  // namespace sotto::test
