#include "whisper/languages.hpp"

#include <opencc/opencc.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace sotto::whisper {

namespace {

LogTarget logt("sotto::whisper");

// The subtags of a tag, lower-cased, '_' taken for '-'; empty when the tag is not
// made of letters, digits and separators, or has an empty subtag ("zh--CN").
std::vector<std::string> subtags(std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    std::vector<std::string> out;
    if (tag.empty()) return out;
    std::string current;
    for (char c : tag) {
        if (c == '-' || c == '_') {
            if (current.empty()) return {};
            out.push_back(std::move(current));
            current.clear();
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            current += c;
        } else if (c >= 'A' && c <= 'Z') {
            current += static_cast<char>(c - 'A' + 'a');
        } else {
            return {};
        }
    }
    if (current.empty()) return {};
    out.push_back(std::move(current));
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

LanguageChoice chinese(Script script) {
    if (script == Script::Traditional) return {"zh", Script::Traditional, std::string(kTraditionalPrompt)};
    return {"zh", Script::Simplified, std::string(kSimplifiedPrompt)};
}

// The script a Chinese tag asks for: its script subtag if it has one, else the
// region's usual script (simplified unless Taiwan, Hong Kong or Macau).
Script chinese_script(const std::vector<std::string>& parts, Script fallback) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "hant") return Script::Traditional;
        if (parts[i] == "hans") return Script::Simplified;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo") return Script::Traditional;
        if (parts[i] == "cn" || parts[i] == "sg" || parts[i] == "my") return Script::Simplified;
    }
    return fallback;
}

}  // namespace

LanguageChoice choose_language(std::string_view tag, const std::vector<std::string>& model_codes) {
    const auto parts = subtags(tag);
    if (parts.empty()) return {};
    const std::string& primary = parts.front();
    auto only = [](std::string code) {
        LanguageChoice c;
        c.code = std::move(code);
        return c;
    };
    const bool has_zh = contains(model_codes, "zh");

    if (primary == "yue" || (primary == "zh" && parts.size() > 1 && parts[1] == "yue")) {
        // Cantonese is written in traditional characters unless the tag says otherwise.
        const Script script = chinese_script(parts, Script::Traditional);
        if (contains(model_codes, "yue")) return {"yue", script, {}};
        return has_zh ? chinese(script) : LanguageChoice{};
    }
    if (primary == "zh" || primary == "cmn") {
        return has_zh ? chinese(chinese_script(parts, Script::Simplified)) : LanguageChoice{};
    }
    // An English-only model has no language tokens: "en" is what it speaks.
    if (primary == "en" && model_codes.empty()) return only("en");
    if (contains(model_codes, primary)) return only(primary);
    return {};
}

namespace {

// opencc_error() and, to be safe, opening a converter share process-wide state.
std::mutex& opencc_mutex() {
    static std::mutex m;
    return m;
}

std::string config_path(const char* name) {
    const auto bundled = std::filesystem::path(SOTTO_OPENCC_DIR) / name;
    std::error_code ec;
    if (std::filesystem::exists(bundled, ec)) return bundled.string();
    return name;  // OpenCC's own lookup (its data folder)
}

}  // namespace

struct ScriptConverter::Impl {
    Script target = Script::Any;
    opencc_t handle = reinterpret_cast<opencc_t>(-1);
    mutable std::mutex mutex;

    ~Impl() {
        if (handle != reinterpret_cast<opencc_t>(-1)) opencc_close(handle);
    }
};

ScriptConverter::ScriptConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptConverter::~ScriptConverter() = default;
ScriptConverter::ScriptConverter(ScriptConverter&&) noexcept = default;
ScriptConverter& ScriptConverter::operator=(ScriptConverter&&) noexcept = default;

Result<ScriptConverter> ScriptConverter::open(Script target) {
    auto impl = std::make_unique<Impl>();
    impl->target = target;
    if (target == Script::Any) return ScriptConverter(std::move(impl));
    const std::string config = config_path(target == Script::Simplified ? "t2s.json" : "s2t.json");
    std::lock_guard lock(opencc_mutex());
    impl->handle = opencc_open(config.c_str());
    if (impl->handle == reinterpret_cast<opencc_t>(-1)) {
        const char* why = opencc_error();
        return Error::with_cause(fmt::format("Failed to open the Chinese script conversion {}", config),
                                 why != nullptr && *why != '\0' ? why : "OpenCC gave no reason");
    }
    return ScriptConverter(std::move(impl));
}

Script ScriptConverter::target() const { return impl_->target; }

std::string ScriptConverter::convert(std::string_view utf8) const {
    if (impl_->target == Script::Any || utf8.empty()) return std::string(utf8);
    // OpenCC gives up on a whole text when one byte is not UTF-8 (a token's text
    // can end inside a character), and its C strings end at a zero byte: convert
    // the valid runs between such bytes and keep those bytes where they stand.
    std::string out;
    out.reserve(utf8.size());
    std::size_t run = 0, i = 0;
    while (i <= utf8.size()) {
        const std::size_t n = i < utf8.size() && utf8[i] != '\0' ? decode_utf8(utf8, i).length : 0;
        if (n != 0) {
            i += n;
            continue;
        }
        out += convert_valid(utf8.substr(run, i - run));
        if (i < utf8.size()) out += utf8[i];
        run = ++i;
    }
    return out;
}

std::string ScriptConverter::convert_valid(std::string_view utf8) const {
    if (utf8.empty()) return {};
    char* converted = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        converted = opencc_convert_utf8(impl_->handle, utf8.data(), utf8.size());
    }
    if (converted == nullptr) {
        logt->warn("Chinese script conversion failed on {} bytes of text; kept as it is", utf8.size());
        return std::string(utf8);
    }
    std::string out(converted);
    opencc_convert_utf8_free(converted);
    return out;
}

}  // namespace sotto::whisper
