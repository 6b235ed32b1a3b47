// The tokenizer on small hand-made files: what it refuses, the special tokens it
// finds, and the UTF-8 it lets out.

#include "whisper/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace sotto::whisper {
namespace {

using json = nlohmann::json;

// GPT-2's byte alphabet, written out independently of the tokenizer's own table.
std::string byte_char(int b) {
    // Printable bytes keep their own code point. The others take 256 upwards in byte order: the
    // space, 0x20, has 32 unprintable bytes below it (0x00 to 0x1F), so it becomes 256 + 32 = 288,
    // which is "Ġ".
    int cp = b;
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    if (!printable) {
        int n = 0;
        for (int x = 0; x < b; ++x) {
            if (!((x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF))) ++n;
        }
        cp = 256 + n;
    }
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else {
        // Two UTF-8 bytes are enough here: there are 68 unprintable bytes, so cp ends at 256 + 67
        // = 323, far below 0x800. For the space, 288 gives 0xC4 0xA0.
        s.push_back(static_cast<char>(0xC0 | cp >> 6));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
}

// A miniature Whisper vocabulary: the 256 bytes as ids 0..255, the merges "h e",
// "Ġ he" and "l l" ("Ġ" is the space), then the control tokens.
struct MiniFiles {
    // Ids 0 to 255 equal the byte values, so the tests can write a byte or a character such as 'o'
    // directly where an id is expected.
    json vocab = json::object();
    std::string merges = "#version: 0.2\nh e\nĠ he\nl l\n";
    json added = json::object();

    MiniFiles() {
        for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
        vocab["he"] = 256;
        vocab["Ġhe"] = 257;
        vocab["ll"] = 258;
        vocab["<|endoftext|>"] = 259;
        const char* control[] = {"<|startoftranscript|>", "<|en|>", "<|zh|>", "<|haw|>", "<|translate|>",
                                 "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
                                 "<|notimestamps|>"};
        // Ids follow the order of the array: 260 for <|startoftranscript|> up to 269 for
        // <|notimestamps|>. The numbers expected in the tests depend on this order, so a token put
        // in the middle shifts those after it.
        int id = 260;
        for (const char* t : control) added[t] = id++;
    }
    // The third field is the text of a tokenizer.json. It stays empty here, so the loader works
    // from the vocabulary, the merges and the added tokens.
    TokenizerFiles files() const { return {vocab.dump(), merges, std::nullopt, added.dump()}; }
};

Tokenizer load_mini(const MiniFiles& m = {}) {
    auto t = Tokenizer::load(m.files());
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // this function has to return a Tokenizer.
    EXPECT_TRUE(t.ok()) << t.error().full();
    return std::move(t).value();
}

TEST(Tokenizer, FindsTheControlTokensByTheirText) {
    const auto t = load_mini();
    const auto& s = t.special();
    EXPECT_EQ(s.eot, 259);
    EXPECT_EQ(s.sot, 260);
    EXPECT_EQ(s.translate, 264);
    EXPECT_EQ(s.transcribe, 265);
    EXPECT_EQ(s.sot_prev, 267);
    EXPECT_EQ(s.no_speech, 268);  // <|nocaptions|> of the older checkpoints
    EXPECT_EQ(s.no_timestamps, 269);
    EXPECT_EQ(s.timestamp_begin, 270);  // no <|0.00|>: the id after <|notimestamps|>
    // The JSON object dumps its keys alphabetically, which puts haw before zh. The expected order
    // is that of the ids instead: 261, 262, 263.
    EXPECT_EQ(s.language_codes, (std::vector<std::string>{"en", "zh", "haw"}));
    EXPECT_EQ(s.languages.at("haw"), 263);
    // 260 vocabulary entries (256 bytes, three merged tokens and <|endoftext|>) and 10 added ones,
    // with ids running from 0 to 269 without a gap.
    EXPECT_EQ(t.size(), 270);
    EXPECT_EQ(t.id_of("Ġhe"), 257);
    EXPECT_EQ(t.id_of("<|zh|>"), 262);
    EXPECT_FALSE(t.id_of("<|fr|>").has_value());
    // token_bytes gives back the raw bytes, so "Ġ" has become a plain space, while id_of above
    // looks a token up by its spelling in the file.
    EXPECT_EQ(t.token_bytes(257), " he");
    EXPECT_EQ(t.token_bytes(262), "");
    EXPECT_EQ(t.token_bytes(259), "");  // listed in the vocabulary, still a control token
}

TEST(Tokenizer, EnglishOnlyCheckpointsAndNewerControlTokens) {
    MiniFiles m;
    // Replaces the whole set, so no language, translate or transcribe token is left. The missing
    // task tokens must then read as -1 and the language list as empty, without the load failing.
    m.added = json::object();
    m.added["<|startoftranscript|>"] = 260;
    m.added["<|startofprev|>"] = 261;
    m.added["<|nospeech|>"] = 262;
    m.added["<|notimestamps|>"] = 263;
    m.added["<|0.00|>"] = 264;
    const auto t = load_mini(m);
    EXPECT_EQ(t.special().translate, -1);
    EXPECT_EQ(t.special().transcribe, -1);
    EXPECT_TRUE(t.special().language_codes.empty());
    EXPECT_EQ(t.special().no_speech, 262);
    EXPECT_EQ(t.special().timestamp_begin, 264);
}

TEST(Tokenizer, EncodesByMergeRank) {
    const auto t = load_mini();
    // "hell": "h e" outranks "l l"; " hello" joins the space to "he" first.
    const struct {
        const char* text;
        // For "hell" the bytes h, e, l, l first become "he", l, l by the top-ranked merge and then
        // "he", "ll", hence 256 and 258. "hehe" stops at two tokens because no merge joins "he" to
        // "he".
        std::vector<int> ids;
    } cases[] = {
        {"hell", {256, 258}},
        {" hello", {257, 258, 'o'}},
        {"hehe", {256, 256}},
        {"", {}},
        {"\xff", {0xFF}},  // invalid UTF-8 still goes through byte by byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
        // Compares with the decoded expected ids and not with the input text, since the invalid
        // byte 0xFF does not come back as itself: decode puts U+FFFD in its place.
        EXPECT_EQ(t.decode(t.encode(c.text)), t.decode(c.ids));
    }
}

TEST(Tokenizer, DecodesOnlyWholeCharacters) {
    const auto t = load_mini();
    const int eot = t.special().eot;
    // Each case's ids are bytes, unless marked; expected text as Python's
    // bytes.decode("utf-8", "replace") gives it, except that a sequence cut short by
    // the end is dropped (the next token may complete it).
    const struct {
        // A started sequence that turns invalid yields one U+FFFD for its valid beginning, as in
        // 0xE4 0xB8 'a'. Bytes that can't begin or continue a character yield one each, as in 0xC0
        // 0x80. Skipped ids do not break a sequence, so 0xE4, 0xB8 and 0xAD still join across
        // them.
        std::vector<int> ids;
        std::string text;
    } cases[] = {
        {{0xE4, 0xB8, 0xAD}, "中"},
        {{0xE4, 0xB8}, ""},
        {{'a', 0xF0, 0x9F, 0x91}, "a"},
        {{0xF0, 0x9F, 0x91, 0x8D}, "👍"},
        {{0xE4, 0xB8, 'a'}, "\uFFFDa"},
        {{0xF0, 0x9F, 0x91, 'a'}, "\uFFFDa"},
        {{0x80, 'a'}, "\uFFFDa"},
        {{0xC0, 0x80}, "\uFFFD\uFFFD"},
        {{0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},      // a surrogate
        {{0xF4, 0x90, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {{0xE0, 0x80}, "\uFFFD\uFFFD"},                  // overlong, not merely cut
        {{0xE4, eot, 0xB8, 261, 0xAD, 275, -1, 1 << 30}, "中"},  // control, unknown and negative ids skipped
        {{257, 258, 'o'}, " hello"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
    }
}

TEST(Tokenizer, RefusesBrokenFiles) {
    const struct {
        const char* what;
        // Applied to a fresh MiniFiles for each case, so a refusal comes from this one change and
        // not from an earlier case.
        std::function<void(MiniFiles&)> change;
        // A part of the expected message, looked for anywhere in the full error text. It names the
        // offending token, id or line, so that a file refused for some other reason fails the
        // test.
        const char* message;
    } cases[] = {
        {"vocabulary not JSON", [](MiniFiles& m) { m.vocab = "x"; }, "vocabulary is not an object"},
        {"negative id", [](MiniFiles& m) { m.vocab["he"] = -1; }, "'he' has no valid id"},
        {"id too large", [](MiniFiles& m) { m.vocab["he"] = 2'000'000'000; }, "'he' has no valid id"},
        {"id as text", [](MiniFiles& m) { m.vocab["he"] = "256"; }, "'he' has no valid id"},
        {"two tokens, one id", [](MiniFiles& m) { m.vocab["ll"] = 256; }, "id 256 belongs to both"},
        {"added token on a vocabulary id", [](MiniFiles& m) { m.added["<|en|>"] = 5; }, "id 5 belongs to both"},
        {"a token with two ids", [](MiniFiles& m) { m.added["he"] = 300; }, "'he' has ids 256 and 300"},
        {"not byte-level", [](MiniFiles& m) { m.vocab["h\u4e2d"] = 300; }, "outside the byte alphabet"},
        {"missing byte", [](MiniFiles& m) { m.vocab.erase(byte_char('z')); }, "no token for the byte 0x7A"},
        {"merge of an unknown part", [](MiniFiles& m) { m.merges += "x qq\n"; }, "'qq' is not a token"},
        {"merge making no token", [](MiniFiles& m) { m.merges += "l o\n"; }, "makes no token"},
        {"merge line of three", [](MiniFiles& m) { m.merges += "h e l\n"; }, "line 5 is not two tokens"},
        {"merge line of one", [](MiniFiles& m) { m.merges = "he\n"; }, "line 1 is not two tokens"},
        {"no end-of-text", [](MiniFiles& m) { m.vocab.erase("<|endoftext|>"); }, "no <|endoftext|>"},
        {"no start-of-transcript", [](MiniFiles& m) { m.added.erase("<|startoftranscript|>"); },
         "no <|startoftranscript|>"},
        {"added tokens as a list", [](MiniFiles& m) { m.added = json::array({1}); }, "added_tokens.json is not an object"},
    };
    for (const auto& c : cases) {
        MiniFiles m;
        c.change(m);
        auto r = Tokenizer::load(m.files());
        // Must stop the test here, because the next line reads the error, which a successful load
        // does not have.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().full().find(c.message), std::string::npos) << c.what << ": " << r.error().full();
    }
    // A vocabulary that is cut-off JSON, then no files at all: both must come back as a failed
    // result and not as an exception.
    EXPECT_FALSE(Tokenizer::load(TokenizerFiles{"{", "", std::nullopt, std::nullopt}).ok());
    EXPECT_FALSE(Tokenizer::load(TokenizerFiles{}).ok());
}

// tokenizer.json in place of the three files: merges as "a b" strings or [a, b] pairs.
TEST(Tokenizer, ReadsTokenizerJson) {
    const MiniFiles m;
    json added = json::array();
    // <|endoftext|> is also in the vocabulary under the same id 259. The same token listed twice
    // with one id is accepted; RefusesBrokenFiles covers the one with two different ids.
    added.push_back({{"id", 259}, {"content", "<|endoftext|>"}, {"special", true}});
    for (const auto& [text, id] : m.added.items()) added.push_back({{"id", id}, {"content", text}, {"special", true}});
    // Both spellings of the merges must give the same encoding. json::array is spelled out so that
    // the nested braces can't be taken for an object.
    for (const json& merges : {json::array({"h e", "Ġ he", "l l"}),
                              json::array({json::array({"h", "e"}), json::array({"Ġ", "he"}), json::array({"l", "l"})})}) {
        const json doc = {{"added_tokens", added}, {"model", {{"type", "BPE"}, {"vocab", m.vocab}, {"merges", merges}}}};
        auto t = Tokenizer::load(TokenizerFiles{std::nullopt, std::nullopt, doc.dump(), std::nullopt});
        ASSERT_TRUE(t.ok()) << t.error().full();
        EXPECT_EQ(t->encode(" hello"), (std::vector<int>{257, 258, 'o'}));
        EXPECT_EQ(t->special().transcribe, 265);
    }
    const struct {
        json doc;
        // Merges are counted from 1 in the message, so the lone one-element pair is "merge 1".
        const char* message;
    } refused[] = {
        {{{"model", {{"type", "Unigram"}, {"vocab", m.vocab}, {"merges", json::array()}}}}, "not BPE"},
        {{{"model", {{"type", "BPE"}, {"vocab", m.vocab}}}}, "no model.vocab and model.merges"},
        {{{"model", {{"type", "BPE"}, {"vocab", m.vocab}, {"merges", json::array({json::array({"h"})})}}}},
         "merge 1 is neither"},
        {{{"model", {{"type", "BPE"}, {"vocab", m.vocab}, {"merges", json::array({"h e"})}}}, {"added_tokens", json::array({json{{"id", 300}}})}},
         "without content and id"},
        {json::array(), "tokenizer.json is not an object"},
    };
    for (const auto& c : refused) {
        auto r = Tokenizer::load(TokenizerFiles{std::nullopt, std::nullopt, c.doc.dump(), std::nullopt});
        ASSERT_FALSE(r.ok()) << c.doc.dump();
        EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
    }
}

}  // namespace
}  // namespace sotto::whisper
