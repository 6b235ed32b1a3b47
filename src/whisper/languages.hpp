#pragma once
// From the language a session asks for (a BCP 47 tag such as "zh-CN" or "en_US")
// to what the model is told: its language code, the Chinese script the text must
// come out in, and a prompt that steers the model towards that script. And the
// conversion between simplified and traditional Chinese (OpenCC) for the text the
// model writes in the other script anyway.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto::whisper {

// The Chinese script a transcript is written in; Any for every other language.
enum class Script { Any, Simplified, Traditional };

struct LanguageChoice {
    using Script = whisper::Script;
    std::string code;  // one of the model's codes ("zh", "en", ...); "" = let the model detect it
    Script script = Script::Any;
    std::string prompt;  // previous-text prompt that steers the script; "" for none
};

inline constexpr std::string_view kSimplifiedPrompt = "以下是普通话的句子。";
inline constexpr std::string_view kTraditionalPrompt = "以下是普通話的句子。";

// The rules, case-insensitive, '_' read as '-':
//   zh, zh-CN, zh-SG, zh-MY, zh-Hans(-*), cmn(-*)  -> zh, simplified, kSimplifiedPrompt
//   zh-TW, zh-HK, zh-MO, zh-Hant(-*)               -> zh, traditional, kTraditionalPrompt
//     (a script subtag wins over the region: zh-Hant-CN is traditional)
//   yue, zh-yue (-*)    -> "yue", traditional, when the model has it; else as zh-Hant
//   en-*, ja-JP, ko-KR, and any tag whose primary subtag is one of the model's codes
//                       -> that code
//   empty, malformed or unknown                     -> "" (detect)
// A code is only chosen when the model has it. `model_codes` is the model's list
// (tokenizer order); empty for English-only models, which know "en" alone.
LanguageChoice choose_language(std::string_view tag, const std::vector<std::string>& model_codes);

// Converts Chinese text to one script with OpenCC (t2s.json or s2t.json, from the
// folder the build names, else OpenCC's own lookup). Text in other languages and
// text already in the target script pass through unchanged.
// convert() may be called from several threads at once: each call takes the
// object's lock (OpenCC's C API promises nothing about sharing a converter), so one
// converter per session avoids waiting on others. A conversion costs microseconds
// per sentence; opening one loads its dictionaries (a few milliseconds).
class ScriptConverter {
public:
    // Script::Any gives a converter that returns its input.
    static Result<ScriptConverter> open(Script target);

    ~ScriptConverter();
    ScriptConverter(ScriptConverter&&) noexcept;
    ScriptConverter& operator=(ScriptConverter&&) noexcept;

    Script target() const;
    // The text in the target script. Bytes that are not UTF-8 are kept as they are
    // and the text around them converted; a piece OpenCC fails on is kept as it
    // was (and logged).
    std::string convert(std::string_view utf8) const;

private:
    std::string convert_valid(std::string_view utf8) const;
    struct Impl;
    explicit ScriptConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sotto::whisper
