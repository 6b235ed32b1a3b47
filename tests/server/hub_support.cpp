/*
 * Runs outside programs for the server tests and reads what they need from the text these print:
 * curl's output becomes a status and JSON, a server's log yields the model folder, and the fake
 * hub's port line becomes its endpoint.
 */
#include "server/hub_support.hpp"

#include "server/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

using namespace std::chrono_literals;

std::pair<int, nlohmann::json> get_json(const std::string& url) {
    // curl writes the status on a line of its own after the body, so the last line feed splits
    // them even when the body has several lines: `{"a":1}\n200` gives 200 and `{"a":1}`.
    auto r = run_process({"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", url}, 30s);
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, nlohmann::json()};
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    return {std::atoi(r.out.c_str() + nl + 1), nlohmann::json::parse(r.out.substr(0, nl), nullptr, false)};
}

std::optional<std::filesystem::path> tiny_snapshot(std::string& why) {
    std::vector<std::string> argv{build_path("sotto-server"), "--port", "0"};
    for (const auto& a : whisper_tiny_args()) argv.push_back(a);
    ChildProcess server(argv);
    const std::string found = "speech model " + kTinyRepo + " is in ";
    // A server that exits early ends the wait too, so a failed start doesn't use up the whole
    // timeout.
    wait_until([&] { return server.err().find(found) != std::string::npos || !server.running(); },
               300s * SOTTO_TEST_SLOWDOWN);
    server.stop();
    const auto log = server.err();
    const auto at = log.find(found);
    if (at == std::string::npos) {
        why = log;
        return std::nullopt;
    }
    const auto begin = at + found.size();
    return std::filesystem::path(log.substr(begin, log.find('\n', begin) - begin));
}

FakeHub::FakeHub(const std::filesystem::path& snapshot, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", source_path("tests/server/fake_hub.py"), snapshot.string(),
                                  kTinyRepo};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = ChildProcess(argv);
    // Skips the five characters of "PORT ", so "PORT 8123" ends the endpoint in ":8123".
    if (const auto line = process_.wait_for_line("PORT ", 30s)) endpoint_ = "http://127.0.0.1:" + line->substr(5);
}

}  // namespace sotto::test
