#pragma once
// Reading what programs and peers write: JSON lines, and the records of the
// project's log lines.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sotto::test {

// The lines of `text` that are JSON values, parsed (the others are skipped).
std::vector<nlohmann::json> json_lines(const std::string& text);
// The same for a file (nothing when it cannot be read).
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// A log line is "[<UTC time stamp> LEVEL target] message"; its record is what
// follows the time stamp, e.g. "INFO  sotto] Sotto v0.1.0 starting". Nothing for a
// line that is not a log line.
std::optional<std::string> log_record(std::string_view line);
// The records of every log line in `text`, in order.
std::vector<std::string> log_records(const std::string& text);

}  // namespace sotto::test
