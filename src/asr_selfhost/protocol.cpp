/*
 * Turns the protocol's JSON text messages into ClientFrame and ServerFrame values and back, and
 * picks the endpoint. Both parsers take the same path: parse_object checks the syntax and notes
 * repeated top-level keys, type_tag reads the tag, and string_field fetches the string that
 * variant needs; the first failure ends the parse with its message. The serializers fill an
 * ordered object in wire order and share dump_compact. Nothing is kept between calls.
 */
#include "asr_selfhost/protocol.hpp"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace sotto::asr_selfhost {

Endpoint resolve_endpoint(const std::string& selfhost_url, const std::string& selfhost_token) {
    if (selfhost_url.empty()) {
        return {std::string(default_endpoint_url()), std::string(default_access_token())};
    }
    return {selfhost_url, selfhost_token};
}

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Indent -1 gives one line, and false leaves non-ASCII text as UTF-8. The replace handler puts
// U+FFFD in place of invalid bytes, where the default handler would throw.
std::string dump_compact(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A parsed top-level object plus the keys it held more than once (the JSON library
// itself keeps the last value silently).
struct Parsed {
    json value;
    // Top-level keys only. They are checked when a field is read, so a repeated key that no parser
    // asks for is accepted.
    std::set<std::string> duplicate_keys;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string strip_exception_tag(std::string what) {
    if (!what.empty() && what.front() == '[') {
        const auto close = what.find("] ");
        // A message without a closing "] " is returned whole.
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

Result<Parsed> parse_object(std::string_view text) {
    Parsed out;
    std::set<std::string> seen;
    // Counts open objects, so keys of the outermost one are seen at 1. In
    // {"type":"end","x":{"type":1}} the inner key comes at 2 and is no duplicate. Arrays are not
    // counted, but a top-level array is refused below anyway.
    int object_depth = 0;
    auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: ++object_depth; break;
            case json::parse_event_t::object_end: --object_depth; break;
            case json::parse_event_t::key:
                if (object_depth == 1) {
                    auto key = parsed.get<std::string>();
                    // The insert copies the key, so it can still be moved when it turns out to be
                    // a repeat.
                    if (!seen.insert(key).second) out.duplicate_keys.insert(std::move(key));
                }
                break;
            default: break;
        }
        // Returning false would make the parser discard the value.
        return true;
    };
    try {
        // Empty input, malformed JSON and trailing text after the value all throw here.
        out.value = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception& e) {
        return Error(strip_exception_tag(e.what()));
    }
    // Text such as 5 or [] is valid JSON but has no keys to look up.
    if (!out.value.is_object()) {
        return Error(
            fmt::format("invalid type: {}, expected a JSON object with a \"type\" key", out.value.type_name()));
    }
    return out;
}

// "integer `5`", "null", ... for messages about a value of the wrong kind.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::object: return "map";
        case json::value_t::array: return "sequence";
        // dump adds the quotes and escapes, so hi is shown as string "hi".
        case json::value_t::string: return fmt::format("string {}", v.dump());
        default: return v.type_name();
    }
}

// The string under `key`: required, once, a string.
Result<std::string> string_field(const Parsed& p, const char* key) {
    // Must come before the lookup: for {"text":"a","text":"b"} the parsed value holds just "b" and
    // would look valid.
    if (p.duplicate_keys.count(key) != 0) return Error(fmt::format("duplicate field `{}`", key));
    const auto it = p.value.find(key);
    if (it == p.value.end()) return Error(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return Error(fmt::format("invalid type: {}, expected a string", describe(*it)));
    return it->get<std::string>();
}

// Same checks in the same order as string_field, but a wrong kind is reported as a missing variant
// name: {"type":5} gives "invalid type: integer `5`, expected a variant name".
Result<std::string> type_tag(const Parsed& p) {
    if (p.duplicate_keys.count("type") != 0) return Error("duplicate field `type`");
    const auto it = p.value.find("type");
    if (it == p.value.end()) return Error("missing field `type`");
    if (!it->is_string()) {
        return Error(fmt::format("invalid type: {}, expected a variant name", describe(*it)));
    }
    return it->get<std::string>();
}

}  // namespace

std::string serialize_client_frame(const ClientFrame& frame) {
    ordered_json j = ordered_json::object();
    if (const auto* start = std::get_if<ClientFrame::Start>(&frame.value)) {
        j["type"] = "start";
        j["lang"] = start->lang;
        // parse_client_frame reads a missing key as an empty token, so the frame survives a round
        // trip.
        if (!start->token.empty()) j["token"] = start->token;
    } else {
        j["type"] = "end";
    }
    return dump_compact(j);
}

Result<ClientFrame> parse_client_frame(std::string_view text) {
    auto parsed = parse_object(text);
    if (!parsed) return parsed.take_error();
    auto type = type_tag(*parsed);
    if (!type) return type.take_error();
    if (*type == "start") {
        auto lang = string_field(*parsed, "lang");
        if (!lang) return lang.take_error();
        std::string token;
        // Presence decides, not the value: "token":null is present and therefore refused as a
        // non-string.
        if (parsed->value.contains("token")) {
            auto t = string_field(*parsed, "token");
            if (!t) return t.take_error();
            token = std::move(*t);
        }
        return ClientFrame::start(std::move(*lang), std::move(token));
    }
    // Other keys of an end message are not looked at.
    if (*type == "end") return ClientFrame::end();
    return Error(fmt::format("unknown variant `{}`, expected `start` or `end`", *type));
}

Result<ServerFrame> parse_server_frame(std::string_view text) {
    auto parsed = parse_object(text);
    if (!parsed) return parsed.take_error();
    auto type = type_tag(*parsed);
    if (!type) return type.take_error();
    if (*type == "ready") return ServerFrame::ready();
    if (*type == "partial" || *type == "final") {
        auto t = string_field(*parsed, "text");
        // An empty string passes; the caller decides what an empty text means.
        if (!t) return t.take_error();
        return *type == "partial" ? ServerFrame::partial(std::move(*t)) : ServerFrame::final_text(std::move(*t));
    }
    if (*type == "error") {
        auto m = string_field(*parsed, "message");
        if (!m) return m.take_error();
        return ServerFrame::error(std::move(*m));
    }
    return Error(fmt::format("unknown variant `{}`, expected one of `ready`, `partial`, `final`, `error`", *type));
}

std::string serialize_server_frame(const ServerFrame& frame) {
    ordered_json j = ordered_json::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ServerFrame::Ready>) {
                j["type"] = "ready";
            } else if constexpr (std::is_same_v<T, ServerFrame::Partial>) {
                j["type"] = "partial";
                j["text"] = v.text;
            } else if constexpr (std::is_same_v<T, ServerFrame::Final>) {
                j["type"] = "final";
                j["text"] = v.text;
            } else {
                // Reached for Error alone. A new alternative would also land here and fail to
                // compile unless it had a message member.
                j["type"] = "error";
                j["message"] = v.message;
            }
        },
        frame.value);
    return dump_compact(j);
}

}  // namespace sotto::asr_selfhost
