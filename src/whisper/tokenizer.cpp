/*
 * Turns text into Whisper token ids and back with byte-level BPE. Loading fills one Table in a
 * fixed order: vocabulary, then merges, then added tokens, then finish(), which checks the whole
 * and finds the control tokens. Each step relies on the ones before it, and the first failure ends
 * the load with an error. Encoding splits the text into pieces over code points, spells each piece
 * in the byte alphabet and merges symbol pairs by rank. Decoding joins the stored bytes of the ids
 * and keeps only well-formed UTF-8. After loading the table is const and is reached through a
 * shared pointer.
 */
#include "whisper/tokenizer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace sotto::whisper {

namespace {

using json = nlohmann::json;

// Far above any Whisper vocabulary (51866), low enough that a hostile id cannot make
// the id table huge.
constexpr int kMaxTokens = 1'000'000;

// GPT-2's byte-level alphabet: every byte stands for one printable code point, so
// that vocabulary and merges are text. Printable Latin-1 bytes stand for
// themselves, the other 68 for U+0100 onwards in byte order.
struct ByteAlphabet {
    std::array<std::string, 256> char_of;     // UTF-8 of the code point standing for each byte
    // The size is 256 + 68: the code points of the byte range plus those given to the remapped
    // bytes. Slots such as 0x20 stay -1, because the space byte is spelled with another code
    // point.
    std::array<int, 324> byte_of_code_point;  // -1 where no byte maps to it

    // Fills both directions in one pass, so that they are exact inverses. The space 0x20 is the
    // 33rd byte that is not printable, so it gets 256 + 32 = 288, U+0120, stored as the UTF-8
    // bytes C4 A0.
    ByteAlphabet() {
        byte_of_code_point.fill(-1);
        int next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const int cp = printable ? b : next++;
            byte_of_code_point[static_cast<std::size_t>(cp)] = b;
            std::string& s = char_of[static_cast<std::size_t>(b)];
            // Two bytes are enough for the longer form: the highest code point is 323, far below
            // the two-byte limit of 0x7FF.
            if (cp < 0x80) {
                s.push_back(static_cast<char>(cp));
            } else {
                s.push_back(static_cast<char>(0xC0 | cp >> 6));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        }
    }
};

const ByteAlphabet& alphabet() {
    // Built on first use; the language makes initialisation of a local static happen once even
    // when several threads arrive together.
    static const ByteAlphabet a;
    return a;
}

// The bytes a vocabulary entry stands for; nothing when it holds a character outside
// the byte alphabet.
std::optional<std::string> token_text_to_bytes(std::string_view text) {
    const auto& a = alphabet();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        // The range test must come before the lookup on the next line: a code point above 323
        // would index past the array. A length of 0 means invalid UTF-8 and would also stop the
        // loop from advancing.
        if (c.length == 0 || c.code_point >= a.byte_of_code_point.size()) return std::nullopt;
        const int b = a.byte_of_code_point[c.code_point];
        if (b < 0) return std::nullopt;
        out.push_back(static_cast<char>(b));
        i += c.length;
    }
    return out;
}

// Accepts integers from 0 to 999999; a number written as 5.0 is a float and is refused. An
// unsigned value too large for int64 turns negative in the conversion, so the lower bound catches
// it. The tables are later resized to these ids, which makes this the limit on their memory.
std::optional<int> as_id(const json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i >= kMaxTokens) return std::nullopt;
    return static_cast<int>(i);
}

Result<json> parse_json(const std::string& text, std::string_view what) {
    // With exceptions off, a syntax error comes back as a discarded value, which must be tested
    // before the result is used.
    json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Error(fmt::format("{} is not valid JSON", what));
    return j;
}

// --- GPT-2 pre-tokenisation -------------------------------------------------------
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// matched by hand over code points; letters and numbers are ICU's general
// categories L and N, white space the Unicode White_Space property (what the
// reference's regex engine means by \s).

enum class CharClass { Letter, Number, Space, Other };

// Combining marks are neither L nor N, so they count as Other: "e" followed by U+0301 ends the run
// of letters and begins a new piece.
CharClass class_of(char32_t c) {
    if (is_white_space(c)) return CharClass::Space;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if ((mask & U_GC_L_MASK) != 0) return CharClass::Letter;
    if ((mask & U_GC_N_MASK) != 0) return CharClass::Number;
    return CharClass::Other;
}

// The class is worked out once here, so that pre_tokenize only compares values. The offset lets
// encode cut pieces out of the original text instead of encoding the code points again.
struct CodePoint {
    char32_t value;
    CharClass cls;
    std::size_t offset;  // byte offset in the text
};

// Invalid UTF-8 in the input is kept as single bytes of class Other, so that every
// byte still reaches the byte-level encoder.
std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        if (c.length == 0) {
            // The value is only a placeholder for matching. The encoder later takes the original
            // byte through the offset, so U+FFFD itself never enters the ids.
            out.push_back({0xFFFD, CharClass::Other, i});
            ++i;
        } else {
            out.push_back({c.code_point, class_of(c.code_point), i});
            i += c.length;
        }
    }
    return out;
}

// Gives the length in code points including the apostrophe, or 0 for no match. Only the ASCII
// apostrophe and lower-case letters match, and what follows is not looked at: "'sam" gives 2 and
// is split into "'s" and "am".
std::size_t contraction_length(const std::vector<CodePoint>& cps, std::size_t i) {
    if (cps[i].value != U'\'' || i + 1 >= cps.size()) return 0;
    const char32_t a = cps[i + 1].value;
    if (a == U's' || a == U't' || a == U'm' || a == U'd') return 2;
    if (i + 2 < cps.size()) {
        const char32_t b = cps[i + 2].value;
        if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) return 3;
    }
    return 0;
}

// The pieces' [begin, end) code point ranges.
std::vector<std::pair<std::size_t, std::size_t>> pre_tokenize(const std::vector<CodePoint>& cps) {
    // The pieces cover the input in order with no gap or overlap, and each round moves i forward
    // by at least one. The cases are tried in the order of the pattern's alternatives, so changing
    // their order would change the ids.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    const std::size_t n = cps.size();
    std::size_t i = 0;
    while (i < n) {
        if (const auto len = contraction_length(cps, i); len > 0) {
            pieces.emplace_back(i, i + len);
            i += len;
            continue;
        }
        // " ?X+" for letters, numbers and the rest.
        std::size_t start = i;
        std::size_t j = i;
        // Only U+0020 joins the piece after it; a tab before a word stays apart. Since
        // contractions are tried only where a piece starts, " 's" becomes " '" and "s".
        if (cps[j].value == U' ' && j + 1 < n && cps[j + 1].cls != CharClass::Space) ++j;
        if (cps[j].cls != CharClass::Space) {
            const CharClass cls = cps[j].cls;
            while (j < n && cps[j].cls == cls) ++j;
            pieces.emplace_back(start, j);
            i = j;
            continue;
        }
        // White space: a run followed by something else leaves its last character to
        // start the next piece (\s+(?!\S)), unless the run is that one character.
        while (j < n && cps[j].cls == CharClass::Space) ++j;
        // For "a  b" with two spaces the run is [1, 3); giving one back makes the pieces "a", " "
        // and " b". A run that reaches the end of the text stays whole, and a lone tab before a
        // letter is not given back, as the piece would be empty.
        if (j < n && j - i > 1) --j;
        pieces.emplace_back(i, j);
        i = j;
    }
    return pieces;
}

// Drops a cut sequence at the end, replaces other invalid sequences with U+FFFD
// (one for each maximal prefix of a well-formed sequence, as Python's "replace"
// does), so that only whole characters come out.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.length > 0) {
            out.append(bytes.substr(i, c.length));
            i += c.length;
            continue;
        }
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        // Stays 0 for a byte that cannot start a sequence, such as a stray continuation byte, 0xC0
        // or 0xFF. Such a byte is replaced on its own, even at the very end.
        std::size_t need = 0;
        // The narrower ranges below shut out overlong forms (E0 80, F0 80), surrogates (ED A0) and
        // values above U+10FFFF (F4 90). Without them the prefix would be too long and the number
        // of replacement characters would differ.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        std::size_t prefix = 1;
        while (need > 0 && prefix < need && i + prefix < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i + prefix]);
            const bool ok = prefix == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++prefix;
        }
        // E4 BD at the end of the input is an unfinished character and is dropped. In E4 BD 41 the
        // prefix stops at 2 with a byte left over, so one U+FFFD is written and decoding goes on
        // at 41.
        if (need > 0 && i + prefix == bytes.size()) break;  // cut short by the end
        out.append("\xEF\xBF\xBD");
        i += prefix;
    }
    return out;
}

// The tables of a tokenizer while its files are read, and after.
struct Table {
    // Grows together with special in add(), so both have the size of the highest id plus one and
    // one range check serves for both.
    std::vector<std::string> bytes;        // per id; empty for special ids and holes
    std::vector<bool> special;             // per id
    // Keys are spelled in the byte alphabet for vocabulary entries and literally for added tokens.
    // finish() makes sure that no two keys share an id.
    std::unordered_map<std::string, int> id_of_text;  // vocabulary text and added tokens
    std::unordered_map<std::string, int> merge_rank;  // "left right" in vocabulary text
    std::array<int, 256> byte_id{};
    SpecialTokens tokens;

    Status add(const std::string& text, int id, bool added);
    Status add_merge(const std::string& left, const std::string& right, int rank);
    Status finish();
    std::vector<int> encode_piece(std::string_view bytes) const;
};

// Enters one token; id must already have passed as_id, since it is used as an index unchecked. The
// same text with the same id may come again, as when a control token is in both the vocabulary and
// the added tokens; the second call then marks it special. An added token is not decoded, so its
// text may hold characters outside the byte alphabet.
Status Table::add(const std::string& text, int id, bool added) {
    if (auto [it, fresh] = id_of_text.emplace(text, id); !fresh && it->second != id) {
        return Error(fmt::format("token '{}' has ids {} and {}", text, it->second, id));
    }
    if (static_cast<std::size_t>(id) >= bytes.size()) {
        bytes.resize(static_cast<std::size_t>(id) + 1);
        special.resize(static_cast<std::size_t>(id) + 1);
    }
    std::string b;
    if (!added) {
        auto decoded = token_text_to_bytes(text);
        if (!decoded) return Error(fmt::format("token '{}' (id {}) holds a character outside the byte alphabet", text, id));
        b = std::move(*decoded);
    }
    // A second text for the same id is found in finish(), once every file is read.
    if (added) {
        special[static_cast<std::size_t>(id)] = true;
    } else {
        bytes[static_cast<std::size_t>(id)] = std::move(b);
    }
    return {};
}

// The vocabulary must be in the table first, because both halves and their join are looked up. The
// check of the join is what lets encode_piece look up every merged symbol without a failure path.
// Messages count merges from 1, ranks from 0.
Status Table::add_merge(const std::string& left, const std::string& right, int rank) {
    for (const std::string* part : {&left, &right}) {
        if (!id_of_text.contains(*part)) return Error(fmt::format("merge {} of '{}' and '{}': '{}' is not a token", rank + 1, left, right, *part));
    }
    if (!id_of_text.contains(left + right)) {
        return Error(fmt::format("merge {} of '{}' and '{}' makes no token", rank + 1, left, right));
    }
    // A space is an unambiguous separator: vocabulary text cannot contain one, as the space byte
    // is spelled U+0120 and token_text_to_bytes refuses a real space.
    merge_rank.emplace(left + ' ' + right, rank);  // a repeated merge keeps its first rank
    return {};
}

// Runs once, after every file has been read, because duplicate ids and missing tokens show only in
// the complete table. The pointers in text_of refer to keys of id_of_text, so nothing may be added
// to or removed from that map here.
Status Table::finish() {
    // Duplicate ids: every id must belong to one text.
    std::vector<const std::string*> text_of(bytes.size(), nullptr);
    for (const auto& [text, id] : id_of_text) {
        auto& slot = text_of[static_cast<std::size_t>(id)];
        if (slot != nullptr) return Error(fmt::format("id {} belongs to both '{}' and '{}'", id, *slot, text));
        slot = &text;
    }
    const auto& a = alphabet();
    // Requiring a token for each byte value means any input can be encoded: a symbol that never
    // merges still has an id.
    for (int b = 0; b < 256; ++b) {
        const auto it = id_of_text.find(a.char_of[static_cast<std::size_t>(b)]);
        if (it == id_of_text.end()) return Error(fmt::format("no token for the byte 0x{:02X}", b));
        byte_id[static_cast<std::size_t>(b)] = it->second;
    }

    auto find = [&](std::string_view text) {
        const auto it = id_of_text.find(std::string(text));
        return it == id_of_text.end() ? -1 : it->second;
    };
    SpecialTokens& t = tokens;
    t.eot = find("<|endoftext|>");
    t.sot = find("<|startoftranscript|>");
    // These two are required: end-of-text divides ordinary ids from control ids, and
    // start-of-transcript marks where the languages begin. The other tokens may be absent and then
    // stay -1.
    if (t.eot < 0) return Error("no <|endoftext|> token");
    if (t.sot < 0) return Error("no <|startoftranscript|> token");
    t.translate = find("<|translate|>");
    t.transcribe = find("<|transcribe|>");
    t.sot_prev = find("<|startofprev|>");
    t.no_speech = find("<|nospeech|>");
    if (t.no_speech < 0) t.no_speech = find("<|nocaptions|>");
    t.no_timestamps = find("<|notimestamps|>");
    t.timestamp_begin = find("<|0.00|>");
    // The timestamps follow directly after <|notimestamps|>, so 50363 gives 50364. The result can
    // equal size() when the files do not list the timestamps; decode skips such ids by its range
    // check.
    if (t.timestamp_begin < 0 && t.no_timestamps >= 0) t.timestamp_begin = t.no_timestamps + 1;

    // Ids at or above end-of-text are Whisper's control tokens, whatever file listed them.
    for (std::size_t id = static_cast<std::size_t>(t.eot); id < bytes.size(); ++id) {
        // Both changes are needed: decode tests the flag, while token_bytes returns the stored
        // bytes without testing it.
        special[id] = true;
        bytes[id].clear();
    }

    // Languages are sought strictly between these two ids. Without <|translate|> the value is -1,
    // the test fails and both language containers stay empty.
    if (t.translate > t.sot) {
        for (int id = t.sot + 1; id < t.translate; ++id) {
            const std::string* text = text_of[static_cast<std::size_t>(id)];
            // Six or seven characters leave a code of two or three letters, as in <|en|> and
            // <|haw|>. A hole in the ids has a null pointer, which must be tested first.
            if (text == nullptr || text->size() < 6 || text->size() > 7 || !text->starts_with("<|") ||
                !text->ends_with("|>")) {
                continue;
            }
            const std::string code = text->substr(2, text->size() - 4);
            if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
            t.languages.emplace(code, id);
            // Ids are walked upwards, so the list comes out in id order, which the unordered map
            // beside it cannot give.
            t.language_codes.push_back(code);
        }
    }
    return {};
}

// Starts with one symbol per byte and repeatedly joins the adjacent pair of lowest rank until no
// pair has a merge. With "b c" at rank 0 and "a b" at rank 1, "abc" becomes a, bc; it ends there
// unless "a bc" is a merge too. Each round rescans the piece, so the cost grows quickly with its
// length.
std::vector<int> Table::encode_piece(std::string_view piece) const {
    const auto& a = alphabet();
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    for (char c : piece) symbols.push_back(a.char_of[static_cast<unsigned char>(c)]);

    std::string key;
    while (symbols.size() > 1) {
        int best = std::numeric_limits<int>::max();
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
            const auto it = merge_rank.find(key);
            if (it != merge_rank.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (best == std::numeric_limits<int>::max()) break;
        // Merge every occurrence of the best pair, left to right.
        const std::string left = symbols[at], right = symbols[at + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Occurrences do not overlap: for the pair x x, the symbols x x x become xx x, because
            // i moves past both halves.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols = std::move(merged);
    }

    std::vector<int> ids;
    ids.reserve(symbols.size());
    for (const auto& s : symbols) {
        // Every merge result was checked to be a token at load.
        ids.push_back(id_of_text.at(s));
    }
    return ids;
}

}  // namespace

// Gives the type declared in the header the members of Table, which stays local to this source.
struct Tokenizer::Data : Table {};

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& dir) {
    TokenizerFiles files;
    auto read_if_there = [&](const char* name, std::optional<std::string>& out) -> Status {
        std::error_code ec;
        // A file that is not there is no error at this point: its slot stays empty, and the other
        // overload decides whether the files present are enough. A file that exists but cannot be
        // read does stop the load.
        if (!std::filesystem::exists(dir / name, ec)) return {};
        auto text = read_file(dir / name, fmt::format("cannot read {}", (dir / name).string()));
        if (!text) return text.take_error();
        out = std::move(*text);
        return {};
    };
    for (const auto& [name, slot] : {std::pair{"vocab.json", &files.vocab_json}, std::pair{"merges.txt", &files.merges_txt},
                                     std::pair{"added_tokens.json", &files.added_tokens_json}}) {
        if (auto s = read_if_there(name, *slot); !s) return s.take_error();
    }
    // tokenizer.json (2.5 MB for Whisper) only when the smaller files do not say it all.
    if (!files.vocab_json || !files.merges_txt || !files.added_tokens_json) {
        if (auto s = read_if_there("tokenizer.json", files.tokenizer_json); !s) return s.take_error();
    }
    auto t = load(files);
    if (!t) return t.error().context(fmt::format("cannot load the tokenizer of {}", dir.string()));
    return t;
}

namespace {

// Ordinary entries go in with added = false, so each text must decode through the byte alphabet.
Status read_vocab(Table& d, const json& vocab, std::string_view what) {
    if (!vocab.is_object()) return Error(fmt::format("{}: the vocabulary is not an object", what));
    for (const auto& [text, value] : vocab.items()) {
        const auto id = as_id(value);
        if (!id) return Error(fmt::format("{}: token '{}' has no valid id", what, text));
        if (auto s = d.add(text, *id, false); !s) return s.error().context(std::string(what));
    }
    return {};
}

Status read_merges_text(Table& d, std::string_view text) {
    // Counts merges, not lines: the header and blank lines take no rank, so the first merge has
    // rank 0 wherever it stands. line_no counts each line and serves the messages and the header
    // test.
    int rank = 0;
    std::size_t line_no = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline ends at the text's end; pos then becomes size + 1, which
        // ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || (line_no == 1 && line.starts_with("#version"))) continue;
        const auto space = line.find(' ');
        if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) {
            return Error(fmt::format("merges.txt line {} is not two tokens", line_no));
        }
        if (auto s = d.add_merge(std::string(line.substr(0, space)), std::string(line.substr(space + 1)), rank++); !s) {
            return s.error().context("merges.txt");
        }
    }
    return {};
}

// Accepts both spellings of a merge, "a b" and ["a", "b"], even mixed in one list. The position in
// the array is the rank, so the order must be kept.
Status read_merges_json(Table& d, const json& merges) {
    if (!merges.is_array()) return Error("tokenizer.json: model.merges is not an array");
    int rank = 0;
    for (const auto& m : merges) {
        std::string left, right;
        if (m.is_string()) {
            const auto& s = m.get_ref<const std::string&>();
            const auto space = s.find(' ');
            if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
                return Error(fmt::format("tokenizer.json: merge {} is not two tokens", rank + 1));
            }
            left = s.substr(0, space);
            right = s.substr(space + 1);
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            left = m[0].get<std::string>();
            right = m[1].get<std::string>();
        } else {
            return Error(fmt::format("tokenizer.json: merge {} is neither \"a b\" nor [a, b]", rank + 1));
        }
        if (auto s = d.add_merge(left, right, rank++); !s) return s.error().context("tokenizer.json");
    }
    return {};
}

Status read_added_tokens(Table& d, const json& added, std::string_view what) {
    if (added.is_object()) {  // added_tokens.json: {"<|en|>": 50259, ...}
        for (const auto& [text, value] : added.items()) {
            const auto id = as_id(value);
            if (!id) return Error(fmt::format("{}: token '{}' has no valid id", what, text));
            if (auto s = d.add(text, *id, true); !s) return s.error().context(std::string(what));
        }
        return {};
    }
    if (!added.is_array()) return Error(fmt::format("{}: added tokens are neither an object nor a list", what));
    for (const auto& entry : added) {  // tokenizer.json: [{"id": 50257, "content": "<|endoftext|>", ...}]
        const auto content = entry.is_object() ? entry.find("content") : entry.end();
        const auto id_it = entry.is_object() ? entry.find("id") : entry.end();
        // For an entry that is not an object both iterators are just end(). The tests run from
        // left to right, so content is dereferenced only once it is known to be found.
        if (!entry.is_object() || content == entry.end() || !content->is_string() || id_it == entry.end()) {
            return Error(fmt::format("{}: an added token without content and id", what));
        }
        const auto id = as_id(*id_it);
        if (!id) return Error(fmt::format("{}: token '{}' has no valid id", what, content->get<std::string>()));
        if (auto s = d.add(content->get<std::string>(), *id, true); !s) return s.error().context(std::string(what));
    }
    return {};
}

}  // namespace

Result<Tokenizer> Tokenizer::load(const TokenizerFiles& files) {
    auto d = std::make_shared<Data>();
    // Starts as JSON null, so the is_object() tests further down are false when no tokenizer.json
    // was given.
    json tokenizer_json;
    if (files.tokenizer_json) {
        auto j = parse_json(*files.tokenizer_json, "tokenizer.json");
        if (!j) return j.take_error();
        if (!j->is_object()) return Error("tokenizer.json is not an object");
        tokenizer_json = std::move(*j);
    }
    const json* model = nullptr;
    if (tokenizer_json.is_object()) {
        const auto it = tokenizer_json.find("model");
        // Points into tokenizer_json, which must stay unchanged while model is in use.
        if (it != tokenizer_json.end() && it->is_object()) model = &*it;
    }

    // The two separate files win over tokenizer.json when both are given, and its model is then
    // ignored. Vocabulary and merges come from the same source, never one from each.
    if (files.vocab_json && files.merges_txt) {
        auto vocab = parse_json(*files.vocab_json, "vocab.json");
        if (!vocab) return vocab.take_error();
        if (auto s = read_vocab(*d, *vocab, "vocab.json"); !s) return s.take_error();
        if (auto s = read_merges_text(*d, *files.merges_txt); !s) return s.take_error();
    } else if (model != nullptr) {
        // A model without a type is accepted; one that names another type is refused, as its
        // tables would not mean byte-pair merges.
        if (const auto type = model->find("type"); type != model->end() && *type != "BPE") {
            return Error("tokenizer.json: the model is not BPE");
        }
        const auto vocab = model->find("vocab");
        const auto merges = model->find("merges");
        if (vocab == model->end() || merges == model->end()) return Error("tokenizer.json: no model.vocab and model.merges");
        if (auto s = read_vocab(*d, *vocab, "tokenizer.json"); !s) return s.take_error();
        if (auto s = read_merges_json(*d, *merges); !s) return s.take_error();
    } else {
        return Error("neither vocab.json with merges.txt nor a tokenizer.json with a model");
    }

    if (files.added_tokens_json) {
        auto added = parse_json(*files.added_tokens_json, "added_tokens.json");
        if (!added) return added.take_error();
        if (!added->is_object()) return Error("added_tokens.json is not an object");
        if (auto s = read_added_tokens(*d, *added, "added_tokens.json"); !s) return s.take_error();
    }
    // This is read in addition to added_tokens.json, not instead of it. Tokens in both must agree,
    // since add() refuses one text with two ids.
    if (tokenizer_json.is_object()) {
        if (const auto it = tokenizer_json.find("added_tokens"); it != tokenizer_json.end() && !it->is_null()) {
            if (!it->is_array()) return Error("tokenizer.json: added_tokens is not a list");
            if (auto s = read_added_tokens(*d, *it, "tokenizer.json"); !s) return s.take_error();
        }
    }
    if (auto s = d->finish(); !s) return s.take_error();

    Tokenizer t;
    // From here on the table is reachable only as const, so copies of the tokenizer can share it
    // without locking.
    t.data_ = std::move(d);
    return t;
}

// Joins all bytes before checking them, because one character can be spread over several tokens:
// E4 BD from one and A0 from the next form a single character. Checking token by token would lose
// it. Ids outside the table are skipped like special ones.
std::string Tokenizer::decode(std::span<const int> ids) const {
    std::string bytes;
    for (const int id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= data_->bytes.size() || data_->special[static_cast<std::size_t>(id)]) {
            continue;
        }
        bytes += data_->bytes[static_cast<std::size_t>(id)];
    }
    return valid_utf8(bytes);
}

// The result may be only part of a UTF-8 character, as no check is made here. An id out of range
// gives an empty string.
std::string Tokenizer::token_bytes(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= data_->bytes.size()) return {};
    return data_->bytes[static_cast<std::size_t>(id)];
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
    const auto cps = code_points(text);
    std::vector<int> ids;
    for (const auto& [begin, end] : pre_tokenize(cps)) {
        const std::size_t from = cps[begin].offset;
        // The last piece has no code point after it to give its end, so it runs to the end of the
        // text.
        const std::size_t to = end < cps.size() ? cps[end].offset : text.size();
        const auto piece = data_->encode_piece(text.substr(from, to - from));
        ids.insert(ids.end(), piece.begin(), piece.end());
    }
    return ids;
}

// Looks up the vocabulary's own spelling: a word with a leading space must be given with U+0120 in
// place of the space.
std::optional<int> Tokenizer::id_of(std::string_view token) const {
    const auto it = data_->id_of_text.find(std::string(token));
    if (it == data_->id_of_text.end()) return std::nullopt;
    return it->second;
}

// The reference lives as long as some tokenizer sharing this table does.
const SpecialTokens& Tokenizer::special() const { return data_->tokens; }

// Highest id plus one, so holes in the numbering are counted too.
int Tokenizer::size() const { return static_cast<int>(data_->bytes.size()); }

}  // namespace sotto::whisper
