#pragma once
// ws_probe.py, the Python WebSocket client of the server tests, and the checks of
// what it received.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace sotto::test {

// ws_probe.py with `args` ("stream URL RAW --lang L", ...), run to its end.
ProcessResult probe(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(90));

// The text messages a probe received, in order.
std::vector<nlohmann::json> received(const ProcessResult& r);
// The close code the probe saw.
std::optional<int> close_code(const ProcessResult& r);
// Exit, output and log of a run, for failure messages.
std::string describe(const ProcessResult& r);

// A session of the probe that went right: ready, partials (at least `min_partials`),
// one final, a normal close. Returns the final text.
std::string expect_good_session(const ProcessResult& r, std::size_t min_partials = 1);

// A session the server refused: nothing but (maybe) ready, then one error message
// containing `error`, then the close.
void expect_refused(const ProcessResult& r, const std::string& error);

}  // namespace sotto::test
