#include "history/history.hpp"

#include <ctime>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"

namespace sotto {
namespace {

// The format yields 19 characters for a four-digit year, well within the 32-byte buffer. The
// string is built from the length strftime returns, so no terminator search is needed.
std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

// The library's type_name answers "number" for every numeric value, which would not explain why
// 1.5 or -3 was refused, so those two cases get their own wording.
std::string_view json_type_name(const nlohmann::json& j) {
    if (j.is_number_float()) return "a floating-point number";
    if (j.is_number_integer() && !j.is_number_unsigned()) return "a negative integer";
    return j.type_name();
}

// Converts one parsed array element; the reader's message on failure.
std::optional<std::string> read_entry(const nlohmann::json& j, std::size_t index, HistoryEntry& out) {
    if (!j.is_object()) return fmt::format("entry {}: expected an object, found {}", index, json_type_name(j));
    for (const auto* key : {"time", "text"}) {
        const auto it = j.find(key);
        if (it == j.end()) return fmt::format("entry {}: missing field `{}`", index, key);
        if (!it->is_string())
            return fmt::format("entry {}: invalid type for `{}`: expected a string, found {}", index, key,
                               json_type_name(*it));
    }
    out.time = j["time"].get<std::string>();
    out.text = j["text"].get<std::string>();
    out.duration_ms = 0;
    // An absent duration is accepted and stays 0, but a present one must be unsigned: 1500 is
    // read, while -5, 1.5 and "1500" each reject the entry.
    if (const auto it = j.find("duration_ms"); it != j.end()) {
        if (!it->is_number_unsigned())
            return fmt::format("entry {}: invalid type for `duration_ms`: expected an unsigned integer, found {}",
                               index, json_type_name(*it));
        out.duration_ms = it->get<std::uint64_t>();
    }
    return std::nullopt;
}

// Carries the repeated key out of the parser callback. It does not derive from the library's
// exception class, so parse_history needs a separate catch for it.
struct DuplicateKey {
    std::string key;
};

}  // namespace

Result<std::filesystem::path> history_path() {
    auto dir = config_dir();
    if (!dir) return dir.take_error();
    return *dir / "history.json";
}

Result<std::vector<HistoryEntry>> parse_history(std::string_view text, std::string_view source_name) {
    const auto fail = [&](std::string cause) {
        return Error::with_cause(fmt::format("Failed to parse history file: {}", source_name), std::move(cause));
    };
    // A key given twice in one object is an error rather than last-wins.
    std::vector<std::set<std::string>> open_objects;
    // The stack holds one set of seen keys per object still open, so the same key in two sibling
    // or nested objects is fine and only a repeat within one object throws. A key event occurs
    // only between an object's start and end, which is why back() is valid there.
    const nlohmann::json::parser_callback_t check_keys = [&](int, nlohmann::json::parse_event_t event,
                                                             nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        else if (event == E::object_end) open_objects.pop_back();
        else if (event == E::key && !open_objects.back().insert(parsed.get<std::string>()).second)
            throw DuplicateKey{parsed.get<std::string>()};
        // Returning true keeps the parsed value; false would make the parser discard it.
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), check_keys);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    } catch (const DuplicateKey& d) {
        return fail(fmt::format("duplicate key `{}`", d.key));
    }
    if (!doc.is_array()) return fail(fmt::format("expected an array, found {}", json_type_name(doc)));
    // Entries are sized up front so read_entry can fill each in place. The first bad element fails
    // the whole call, so a caller never gets a partial list.
    std::vector<HistoryEntry> entries(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i)
        if (auto err = read_entry(doc[i], i, entries[i])) return fail(std::move(*err));
    return entries;
}

Result<std::string> serialize_history(const std::vector<HistoryEntry>& entries) {
    try {
        auto arr = nlohmann::ordered_json::array();
        for (const auto& e : entries)
            arr.push_back(nlohmann::ordered_json{{"time", e.time}, {"text", e.text}, {"duration_ms", e.duration_ms}});
        // The replace handler writes U+FFFD for invalid UTF-8 bytes, where the default handler
        // would throw and the entry could not be saved.
        return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return Error::with_cause("Failed to serialize history", e.what());
    }
}

Result<std::vector<HistoryEntry>> load_history() {
    auto path = history_path();
    if (!path) return path.take_error();
    std::error_code ec;
    // Only a definite "not there" counts as an empty history. If the check itself fails, control
    // goes on to read_file, so the problem surfaces as an error and append_history does not
    // overwrite the file.
    if (!std::filesystem::exists(*path, ec) && !ec) return std::vector<HistoryEntry>{};
    const std::string read_context = fmt::format("Failed to read history file: {}", path->string());
    auto text = read_file(*path, read_context);
    if (!text) return text.take_error();
    if (!is_valid_utf8(*text)) return Error::with_cause(read_context, "stream did not contain valid UTF-8");
    // Must come before parsing, since the JSON parser rejects text without a value.
    if (is_blank(*text)) return std::vector<HistoryEntry>{};
    return parse_history(*text, path->string());
}

Status save_history(const std::vector<HistoryEntry>& entries) {
    auto path = history_path();
    if (!path) return path.take_error();
    // Serializing comes before the write, so a failure here leaves the stored file as it was.
    auto text = serialize_history(entries);
    if (!text) return text.take_error();
    return write_file_atomic(*path, *text, fmt::format("Failed to write history file: {}", path->string()));
}

Status append_history(std::string_view text, std::uint64_t duration_ms) {
    // A file that cannot be read or parsed is never overwritten: the entry is refused.
    auto entries = load_history();
    if (!entries) return entries.take_error();
    auto& list = *entries;
    list.push_back(HistoryEntry{local_time_now(), std::string(text), duration_ms});
    // Drops from the front, where the oldest entries are: with 501 entries one goes, and a longer
    // file is cut to the limit in one step.
    if (list.size() > kMaxHistoryEntries)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxHistoryEntries));
    return save_history(list);
}

// Saves without loading first, so it also works when the stored file cannot be parsed.
Status clear_history() { return save_history({}); }

HistoryStats compute_stats(const std::vector<HistoryEntry>& entries) {
    HistoryStats stats;
    stats.count = entries.size();
    for (const auto& e : entries) stats.total_ms += e.duration_ms;
    return stats;
}

// Hours are not wrapped into days. For 3,723,000 ms, s_total is 3723, giving 1 hour, (3723 % 3600)
// / 60 = 2 minutes and 3723 % 60 = 3 seconds: "1h 2m 3s".
std::string format_duration(std::uint64_t ms) {
    const std::uint64_t s_total = ms / 1000;
    const std::uint64_t hours = ms / 3'600'000;
    const std::uint64_t minutes = (s_total % 3600) / 60;
    const std::uint64_t seconds = s_total % 60;
    if (hours > 0) return fmt::format("{}h {}m {}s", hours, minutes, seconds);
    if (minutes > 0) return fmt::format("{}m {}s", minutes, seconds);
    return fmt::format("{}s", seconds);
}

Status export_history_to_txt(const std::filesystem::path& destination) {
    // An unreadable history is not an empty one: exporting it as nothing would
    // replace an earlier export with an empty file and call that a success.
    auto entries = load_history();
    if (!entries) return entries.take_error();
    std::string out;
    for (const auto& e : *entries) {
        out += '[';
        out += e.time;
        out += "] ";
        out += e.text;
        out += '\n';
    }
    // The export is the user's own document: it gets the usual permissions.
    return write_file_atomic(destination, out, fmt::format("Failed to write history to: {}", destination.string()),
                             0666);
}

}  // namespace sotto
