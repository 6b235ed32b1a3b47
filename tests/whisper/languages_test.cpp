// A session's language tag to the model's language and script, and the Chinese
// script conversion through the real OpenCC dictionaries.

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"
#include "whisper/languages.hpp"

namespace sotto::whisper {
namespace {

// Codes in the tokenizers' order: the multilingual models before large-v3 have no
// "yue"; large-v3 appends it; English-only models have none.
const std::vector<std::string> kMultilingual{"en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "haw"};
const std::vector<std::string> kWithCantonese{"en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "haw", "yue"};
const std::vector<std::string> kEnglishOnly{};

TEST(ChooseLanguage, FollowsTheTagsRules) {
    using S = Script;
    const std::string simp(kSimplifiedPrompt), trad(kTraditionalPrompt);
    struct Case {
        const char* tag;
        const std::vector<std::string>* codes;
        const char* code;
        Script script;
        std::string prompt;
    };
    const Case cases[] = {
        // Chinese: simplified unless the region or the script subtag says otherwise.
        {"zh", &kMultilingual, "zh", S::Simplified, simp},
        {"zh-CN", &kMultilingual, "zh", S::Simplified, simp},
        {"zh_cn", &kMultilingual, "zh", S::Simplified, simp},
        {"ZH-Hans", &kMultilingual, "zh", S::Simplified, simp},
        {"zh-SG", &kMultilingual, "zh", S::Simplified, simp},
        {"zh-Hans-HK", &kMultilingual, "zh", S::Simplified, simp},
        {"cmn-Hans-CN", &kMultilingual, "zh", S::Simplified, simp},
        {" zh-CN ", &kMultilingual, "zh", S::Simplified, simp},
        {"zh-TW", &kMultilingual, "zh", S::Traditional, trad},
        {"zh-HK", &kMultilingual, "zh", S::Traditional, trad},
        {"zh-MO", &kMultilingual, "zh", S::Traditional, trad},
        {"zh_Hant", &kMultilingual, "zh", S::Traditional, trad},
        {"zh-Hant-CN", &kMultilingual, "zh", S::Traditional, trad},
        // Cantonese: its own code where the model has one, else Chinese in traditional.
        {"yue", &kWithCantonese, "yue", S::Traditional, ""},
        {"zh-yue-HK", &kWithCantonese, "yue", S::Traditional, ""},
        {"yue-Hans", &kWithCantonese, "yue", S::Simplified, ""},
        {"yue", &kMultilingual, "zh", S::Traditional, trad},
        {"zh-yue", &kMultilingual, "zh", S::Traditional, trad},
        // Other languages by their primary subtag, if the model knows it.
        {"en-US", &kMultilingual, "en", S::Any, ""},
        {"EN_gb", &kMultilingual, "en", S::Any, ""},
        {"ja-JP", &kMultilingual, "ja", S::Any, ""},
        {"ko-KR", &kMultilingual, "ko", S::Any, ""},
        {"de-AT", &kMultilingual, "de", S::Any, ""},
        {"haw", &kMultilingual, "haw", S::Any, ""},
        {"pt-BR", &kWithCantonese, "pt", S::Any, ""},
        // English-only models: English, or nothing they could be told.
        {"en-US", &kEnglishOnly, "en", S::Any, ""},
        {"zh-CN", &kEnglishOnly, "", S::Any, ""},
        {"de", &kEnglishOnly, "", S::Any, ""},
        // Empty, unknown or malformed: the model detects the language.
        {"", &kMultilingual, "", S::Any, ""},
        {"   ", &kMultilingual, "", S::Any, ""},
        {"tlh-Latn", &kMultilingual, "", S::Any, ""},
        {"xx", &kMultilingual, "", S::Any, ""},
        {"zh--CN", &kMultilingual, "", S::Any, ""},
        {"en-", &kMultilingual, "", S::Any, ""},
        {"-en", &kMultilingual, "", S::Any, ""},
        {"中文", &kMultilingual, "", S::Any, ""},
        {"en US", &kMultilingual, "", S::Any, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("tag \"") + c.tag + "\" with " + std::to_string(c.codes->size()) + " codes");
        const auto got = choose_language(c.tag, *c.codes);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.script, c.script);
        EXPECT_EQ(got.prompt, c.prompt);
    }
}

ScriptConverter open_converter(Script target) {
    auto converter = ScriptConverter::open(target);
    if (!converter.ok()) ADD_FAILURE() << converter.error().full();
    return std::move(converter).value();
}

TEST(ScriptConverter, ConvertsBetweenTheScripts) {
    const auto to_simplified = open_converter(Script::Simplified);
    const auto to_traditional = open_converter(Script::Traditional);
    struct Case {
        std::string traditional, simplified;
    };
    // One simplified character can stand for several traditional ones (发: 髮 hair,
    // 發 to send; 后: 後 after, 后 empress): only the phrase dictionaries tell them apart.
    const Case cases[] = {
        {"以下是普通話的句子。", "以下是普通话的句子。"},
        {"頭髮和發展，後來的皇后", "头发和发展，后来的皇后"},
        {"這個軟體會把語音轉成文字", "这个软体会把语音转成文字"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_simplified.convert(c.traditional), c.simplified);
        EXPECT_EQ(to_traditional.convert(c.simplified), c.traditional);
        EXPECT_EQ(to_simplified.convert(c.simplified), c.simplified) << "already simplified";
    }
    // Other scripts, punctuation, and text with no Chinese pass through.
    for (const std::string text : {"", "Go forward ten meters.", "Привет, 123 — ok", "日本語のテキストです"}) {
        EXPECT_EQ(to_traditional.convert(text), text);
    }
    EXPECT_EQ(to_simplified.target(), Script::Simplified);
}

TEST(ScriptConverter, AnyTargetAndBrokenTextKeepTheInput) {
    const auto keep = open_converter(Script::Any);
    EXPECT_EQ(keep.convert("頭髮"), "頭髮");
    // Bytes that are not UTF-8 (a token cut in the middle of a character) are
    // kept where they stand, and the text around them is still converted.
    const auto to_simplified = open_converter(Script::Simplified);
    EXPECT_EQ(to_simplified.convert("頭髮\xe8\xaa"), "头发\xe8\xaa");
    EXPECT_EQ(to_simplified.convert("\xaa頭髮"), "\xaa头发");
    EXPECT_EQ(to_simplified.convert("頭\xff髮"), "头\xff发");
    EXPECT_EQ(to_simplified.convert(std::string_view("頭\0髮", 7)), std::string_view("头\0发", 7));
}

TEST(ScriptConverter, ServesThreadsAtOnce) {
    const auto converter = open_converter(Script::Simplified);
    std::vector<std::string> got(4);
    {
        std::vector<std::jthread> threads;
        for (auto& g : got) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) g = converter.convert("後來的皇后說普通話");
            });
        }
    }
    for (const auto& g : got) EXPECT_EQ(g, "后来的皇后说普通话");
}

}  // namespace
}  // namespace sotto::whisper
