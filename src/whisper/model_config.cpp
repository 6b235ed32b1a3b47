/*
 * Turns a checkpoint's two JSON files into checked structs. Both public readers first go through
 * read_json_object, which yields a parsed object or an error, and then pull fields out with
 * read_int and read_id_list, which share as_int as the one test of what counts as an integer. An
 * absent or null key leaves the struct's default in place unless the field is required. Malformed
 * JSON and bad values come back as a Result or Status, and the public readers add the file's path
 * to errors about single fields.
 */
#include "whisper/model_config.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace sotto::whisper {

namespace {

using json = nlohmann::json;

// Limits well above every published Whisper size (large-v3: d_model 1280, 32 layers,
// 51866 tokens, 128 mel bins) that keep the allocations a damaged file could ask
// for within reason.
constexpr int kMaxDModel = 8192;
constexpr int kMaxLayers = 64;
constexpr int kMaxFfn = 65536;
constexpr int kMaxVocab = 1'000'000;
// Bounds max_length in the generation configuration as well as the two position counts.
constexpr int kMaxPositions = 100'000;

// Errors from here already name the file, so both callers pass them on unchanged and keep their
// own context for errors about fields.
Result<json> read_json_object(const std::filesystem::path& file) {
    auto text = read_file(file, fmt::format("cannot read {}", file.string()));
    if (!text) return text.take_error();
    // With exceptions off, a syntax error yields a discarded value, which has to be tested for
    // before the type check below.
    json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Error(fmt::format("{} is not valid JSON", file.string()));
    if (!j.is_object()) return Error(fmt::format("{} is not a JSON object", file.string()));
    return j;
}

// An integer that fits an int; doubles with no fraction are not accepted (no
// checkpoint writes them and "384.5" must not become 384).
std::optional<int> as_int(const json& v) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, and
    // is_number_integer() is true for both. Testing unsigned first keeps a value above the int64_t
    // range from being read as a signed one and turning negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(i);
    }
    // Floats end here whatever their value, so 448.0 is refused too, as is an integer literal too
    // long for 64 bits, which the parser keeps as a double.
    return std::nullopt;
}

// Reads key `name` into `out`; a missing key keeps `out` unless it is required.
Status read_int(const json& j, const char* name, int& out, bool required) {
    const auto it = j.find(name);
    if (it == j.end() || it->is_null()) {
        if (required) return Error(fmt::format("'{}' is missing", name));
        return {};
    }
    const auto v = as_int(*it);
    // `out` is assigned only after the conversion succeeds, so a failed read leaves the default
    // untouched.
    if (!v) return Error(fmt::format("'{}' is not an integer", name));
    out = *v;
    return {};
}

// Both ends of 1..max are accepted; zero is refused because these values serve as sizes and
// divisors.
Status check_range(const char* name, int value, int max) {
    if (value <= 0 || value > max) return Error(fmt::format("'{}' is {}, outside 1..{}", name, value, max));
    return {};
}

// Runs after all fields are read, so defaults that the file did not override are checked as well.
// The first failing field decides the error.
Status check_model(const ModelConfig& c) {
    const std::pair<const char*, std::pair<int, int>> bounds[] = {
        {"vocab_size", {c.vocab_size, kMaxVocab}},
        {"d_model", {c.d_model, kMaxDModel}},
        {"encoder_layers", {c.encoder_layers, kMaxLayers}},
        {"encoder_attention_heads", {c.encoder_attention_heads, kMaxDModel}},
        {"encoder_ffn_dim", {c.encoder_ffn_dim, kMaxFfn}},
        {"decoder_layers", {c.decoder_layers, kMaxLayers}},
        {"decoder_attention_heads", {c.decoder_attention_heads, kMaxDModel}},
        {"decoder_ffn_dim", {c.decoder_ffn_dim, kMaxFfn}},
        {"max_source_positions", {c.max_source_positions, kMaxPositions}},
        {"max_target_positions", {c.max_target_positions, kMaxPositions}},
    };
    for (const auto& [name, vm] : bounds) {
        if (auto s = check_range(name, vm.first, vm.second); !s) return s;
    }
    if (c.num_mel_bins != 80 && c.num_mel_bins != 128) {
        return Error(fmt::format("'num_mel_bins' is {}, not 80 or 128", c.num_mel_bins));
    }
    // The range loop above has already refused zero heads, so the remainder is defined. With
    // d_model 1280 and 20 heads each head gets 64 columns; 1280 with 24 heads leaves 8 over and is
    // refused.
    if (c.d_model % c.encoder_attention_heads != 0) {
        return Error(fmt::format("d_model {} is not divisible by {} encoder heads", c.d_model, c.encoder_attention_heads));
    }
    if (c.d_model % c.decoder_attention_heads != 0) {
        return Error(fmt::format("d_model {} is not divisible by {} decoder heads", c.d_model, c.decoder_attention_heads));
    }
    return {};
}

// Distinguishes an absent list, which keeps what `out` holds, from an empty array, which empties
// it. On a bad element `out` is left partly filled, so callers must drop it on error, as
// read_generation_config does by returning.
Status read_id_list(const json& j, const char* name, std::vector<int>& out) {
    const auto it = j.find(name);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array()) return Error(fmt::format("'{}' is not an array", name));
    out.clear();
    for (const auto& v : *it) {
        const auto id = as_int(v);
        if (!id || *id < 0) return Error(fmt::format("'{}' holds something other than a token id", name));
        out.push_back(*id);
    }
    return {};
}

}  // namespace

// Fills the struct through tables that pair each key with a pointer to its field, so a new integer
// field needs a row in one of them and, for its range, a row in check_model.
Result<ModelConfig> read_model_config(const std::filesystem::path& file) {
    auto j = read_json_object(file);
    if (!j) return j.take_error();
    ModelConfig c;
    const std::pair<const char*, int*> required[] = {
        {"vocab_size", &c.vocab_size},
        {"d_model", &c.d_model},
        {"encoder_layers", &c.encoder_layers},
        {"encoder_attention_heads", &c.encoder_attention_heads},
        {"encoder_ffn_dim", &c.encoder_ffn_dim},
        {"decoder_layers", &c.decoder_layers},
        {"decoder_attention_heads", &c.decoder_attention_heads},
        {"decoder_ffn_dim", &c.decoder_ffn_dim},
    };
    // These three have usable defaults in ModelConfig (80, 1500 and 448), so a file without them
    // still loads.
    const std::pair<const char*, int*> optional[] = {
        {"num_mel_bins", &c.num_mel_bins},
        {"max_source_positions", &c.max_source_positions},
        {"max_target_positions", &c.max_target_positions},
    };
    const auto where = fmt::format("{} is not a usable Whisper configuration", file.string());
    for (const auto& [name, field] : required) {
        if (auto s = read_int(*j, name, *field, true); !s) return s.error().context(where);
    }
    for (const auto& [name, field] : optional) {
        if (auto s = read_int(*j, name, *field, false); !s) return s.error().context(where);
    }
    if (auto s = check_model(c); !s) return s.error().context(where);
    return c;
}

// Each key is optional, so an empty object yields the defaults. Token ids are checked only for
// being non-negative ints, since this reader has no vocabulary size to compare them with.
Result<GenerationConfig> read_generation_config(const std::filesystem::path& file) {
    auto j = read_json_object(file);
    if (!j) return j.take_error();
    const auto where = fmt::format("{} is not a usable generation configuration", file.string());
    GenerationConfig g;
    if (auto s = read_id_list(*j, "suppress_tokens", g.suppress_tokens); !s) return s.error().context(where);
    if (auto s = read_id_list(*j, "begin_suppress_tokens", g.begin_suppress_tokens); !s) {
        return s.error().context(where);
    }
    if (auto s = read_int(*j, "max_length", g.max_length, false); !s) return s.error().context(where);
    // read_int accepts any int, negatives included, so the range is tested separately.
    if (g.max_length <= 0 || g.max_length > kMaxPositions) {
        return Error(fmt::format("'max_length' is {}, outside 1..{}", g.max_length, kMaxPositions)).context(where);
    }
    if (const auto it = j->find("is_multilingual"); it != j->end() && !it->is_null()) {
        // The type is tested before get<bool>(), which throws on a value of another type.
        if (!it->is_boolean()) return Error("'is_multilingual' is not a boolean").context(where);
        g.is_multilingual = it->get<bool>();
    }
    if (const auto it = j->find("no_timestamps_token_id"); it != j->end() && !it->is_null()) {
        const auto id = as_int(*it);
        if (!id || *id < 0) return Error("'no_timestamps_token_id' is not a token id").context(where);
        g.no_timestamps_token_id = *id;
    }
    if (const auto it = j->find("lang_to_id"); it != j->end() && !it->is_null()) {
        if (!it->is_object()) return Error("'lang_to_id' is not an object").context(where);
        for (const auto& [token, value] : it->items()) {
            const auto id = as_int(value);
            if (!id || *id < 0) return Error(fmt::format("'lang_to_id' of '{}' is not a token id", token)).context(where);
            g.lang_to_id.emplace(token, *id);
        }
    }
    return g;
}

}  // namespace sotto::whisper
