/*
 * Splits text into lines and keeps those that parse as JSON or start with a log time stamp,
 * dropping the rest silently so that mixed program output can be passed in whole.
 */
#include "support/records.hpp"

#include <cctype>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    for (const auto& line : split_lines(text)) {
        // With exceptions turned off, a line that is not JSON yields a discarded value instead of
        // throwing.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) { return json_lines(read_text(path)); }

std::optional<std::string> log_record(std::string_view line) {
    // "[2026-01-02T03:04:05Z " is 22 characters.
    constexpr std::string_view shape = "[dddd-dd-ddTdd:dd:ddZ ";
    // A bare time stamp with nothing after it is no record either. The check also keeps line[i] in
    // range below.
    if (line.size() <= shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        // isdigit is undefined for negative char values, hence the cast.
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[i];
        if (!ok) return std::nullopt;
    }
    return std::string(line.substr(shape.size()));
}

std::vector<std::string> log_records(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : split_lines(text)) {
        if (auto r = log_record(line)) out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace sotto::test
