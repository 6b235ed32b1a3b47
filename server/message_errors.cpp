#include "server/message_errors.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sotto::server {

namespace {

using json = nlohmann::json;

enum class Kind { None, String, Other };

// What a top-level field looked like: how often it was given and the kind of its
// last value; for "type" also which message it named.
struct Field {
    int count = 0;
    Kind kind = Kind::None;
};

// Walks the text without building it: notes the syntax error position, whether the
// top level is an object, and the protocol's own fields.
class Scanner final : public nlohmann::json_sax<json> {
public:
    enum Slot { Type, Lang, Token, Other };

    std::array<Field, 3> fields;
    bool type_is_start = false;
    bool type_is_end = false;
    bool top_is_object = false;
    const char* top_kind = nullptr;
    std::size_t error_byte = 0;
    bool syntax_error = false;

    bool null() override { return value(Kind::Other, "null"); }
    bool boolean(bool) override { return value(Kind::Other, "a boolean"); }
    bool number_integer(number_integer_t) override { return value(Kind::Other, "a number"); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Other, "a number"); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Other, "a number"); }
    bool binary(binary_t&) override { return value(Kind::Other, "binary data"); }
    bool string(string_t& s) override {
        if (depth_ == 1 && slot_ == Type) {
            type_is_start = s == "start";
            type_is_end = s == "end";
        }
        return value(Kind::String, "a string");
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object = true;
        value(Kind::Other, "an object");
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        value(Kind::Other, "an array");
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1) {
            slot_ = k == "type" ? Type : k == "lang" ? Lang : k == "token" ? Token : Other;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        // The exception's text quotes the input near the error: only the position is kept.
        syntax_error = true;
        error_byte = position;
        return false;
    }

private:
    bool value(Kind kind, const char* what) {
        if (depth_ == 0) {
            top_kind = what;
        } else if (depth_ == 1 && slot_ != Other) {
            auto& f = fields[slot_];
            ++f.count;
            f.kind = kind;
            slot_ = Other;
        } else if (depth_ == 1) {
            slot_ = Other;
        }
        return true;
    }

    int depth_ = 0;
    Slot slot_ = Other;
};

// The fault of one field, or "" when it is fine.
std::string field_fault(const Field& f, const char* name, bool required) {
    if (f.count > 1) return fmt::format("duplicate field `{}`", name);
    if (f.count == 0) return required ? fmt::format("missing field `{}`", name) : std::string();
    if (f.kind != Kind::String) return fmt::format("field `{}` is not a string", name);
    return {};
}

}  // namespace

std::string invalid_message_reason(std::string_view text) {
    Scanner s;
    json::sax_parse(text.begin(), text.end(), &s);
    if (s.syntax_error) {
        // nlohmann counts the byte it stopped at from 1, and the end of the input as
        // one byte more: a message cut off is reported at its last byte.
        if (text.empty()) return "not valid JSON (the message is empty)";
        if (s.error_byte > text.size()) {
            return fmt::format("not valid JSON (syntax error at byte {} of {}: the message ends too early)",
                               text.size(), text.size());
        }
        return fmt::format("not valid JSON (syntax error at byte {} of {})", s.error_byte, text.size());
    }
    if (!s.top_is_object) {
        return fmt::format("expected a JSON object with a \"type\" key, got {}", s.top_kind ? s.top_kind : "nothing");
    }
    if (auto f = field_fault(s.fields[Scanner::Type], "type", true); !f.empty()) return f;
    if (s.type_is_end) return "not a valid end message";
    if (!s.type_is_start) return "unknown message type, expected `start` or `end`";
    if (auto f = field_fault(s.fields[Scanner::Lang], "lang", true); !f.empty()) return f;
    if (auto f = field_fault(s.fields[Scanner::Token], "token", false); !f.empty()) return f;
    return "not a valid start message";
}

}  // namespace sotto::server
