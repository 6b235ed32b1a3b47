/*
 * Converts between the TOML configuration file and the Config record, and finds, creates, loads
 * and saves that file. Loading resolves the path, compares the file's stamp with the copy this
 * thread kept, and only on a mismatch reads the text, checks its encoding, parses it and copies
 * known keys over a default record. Saving goes the other way: the record is checked for valid
 * UTF-8, written out as text and put in place atomically. Failures travel as error values, and the
 * TOML library's exception is caught at the parsing step. The kept copy is the only changing
 * state, and the file's stamp alone decides whether it still holds.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/fs.hpp"
#include "common/utf8.hpp"

#ifndef SOTTO_DOC_URL
#error "SOTTO_DOC_URL must be defined by the build"
#endif

namespace sotto {

std::string default_backend() { return "selfhost"; }
std::string default_resource_id() { return "volc.seedasr.sauc.duration"; }
std::string default_language() { return "zh-CN"; }
std::vector<std::string> default_modifiers() { return {"ctrl"}; }
std::string default_key() { return "LCmd"; }
std::uint32_t default_sample_rate() { return 16000; }
std::uint16_t default_max_recording_seconds() { return 120; }
bool default_true() { return true; }
std::string default_local_model() { return "openai/whisper-base"; }

namespace {

// The documentation address goes into one template line: it must not break it.
constexpr bool is_single_line(std::string_view s) {
    // A plain loop, so that the check can run at compile time in the assertion below.
    for (char c : s)
        if (c == '\n' || c == '\r') return false;
    return true;
}
static_assert(is_single_line(SOTTO_DOC_URL), "SOTTO_DOC_URL must be a single line");

// Adjacent literals are joined at compile time, so SOTTO_DOC_URL has to be a string literal. The
// examples that start with "#" are comments to the parser: selfhost_url, for one, counts as absent
// until the user removes the mark, and the record then keeps its default.
constexpr std::string_view kTemplate =
    "# Sotto 配置文件\n"
    "# 文档：" SOTTO_DOC_URL
    "\n"
    "\n"
    "[api]\n"
    "# 识别后端：\"selfhost\"（默认）= 使用 Sotto 内置的自建 ASR 服务器（零配置，开箱即用）；\n"
    "#          \"volcano\"            = 火山引擎豆包大模型（需自己去火山控制台注册并填 appid/token）\n"
    "backend = \"selfhost\"\n"
    "\n"
    "# --- volcano 模式字段（仅当 backend=\"volcano\" 时需要填写）---\n"
    "# 火山引擎语音识别 App ID\n"
    "appid = \"\"\n"
    "# 火山引擎 Access Token\n"
    "token = \"\"\n"
    "# 识别资源 ID，默认使用按时长计费的流式识别资源\n"
    "resource_id = \"volc.seedasr.sauc.duration\"\n"
    "\n"
    "# --- 通用 ---\n"
    "# 识别语言（支持：zh-CN, en-US, ja-JP, yue, zh-TW, ko-KR）\n"
    "language = \"zh-CN\"\n"
    "\n"
    "# --- 高级：覆盖内置 selfhost 端点 ---\n"
    "# 一般用户无需填写。若你自己部署了 asr-server（见 asr-server/ 目录），\n"
    "# 可在这里填写地址和 token 来连接你自己的服务器。\n"
    "# selfhost_url = \"ws://192.168.1.100:8848/\"\n"
    "# selfhost_token = \"\"\n"
    "\n"
    "[hotkey]\n"
    "# 触发录音的全局热键修饰键（支持：ctrl, shift, alt, win）\n"
    "modifiers = [\"ctrl\"]\n"
    "# 主键（支持：LWin, F1-F12, A-Z 等；macOS 默认 LCmd）\n"
    "key = \"LWin\"\n"
    "\n"
    "[audio]\n"
    "# 采样率（Hz），需与 ASR 服务匹配，通常无需修改\n"
    "sample_rate = 16000\n"
    "# 单次录音最长时长（秒）。超时自动停止以防止配额耗尽。0 = 不限制\n"
    "max_recording_seconds = 120\n"
    "\n"
    "[feedback]\n"
    "# 录音中在屏幕底部显示悬浮提示\n"
    "show_overlay = true\n"
    "# 录音开始/结束时播放提示音\n"
    "play_sound = true\n"
    "# 录音期间静音系统输出（防止外放音乐混入识别）\n"
    "mute_system_audio = false\n"
    "\n"
    "[output]\n"
    "# 粘贴后恢复原剪贴板内容\n"
    "restore_clipboard = true\n"
    "\n"
    "[general]\n"
    "# 开机自动启动\n"
    "auto_start = false\n"
    "\n"
    "# 文本替换规则（可选）\n"
    "# 语音识别结果去除首尾标点后完全匹配 trigger 时，输出 replacement。\n"
    "# 首条匹配胜出，大小写敏感。可添加多个 [[replacements]] 块。\n"
    "#\n"
    "# 示例：说\"邮箱\" → 自动输出邮箱地址\n"
    "# [[replacements]]\n"
    "# trigger = \"邮箱\"\n"
    "# replacement = \"me@example.com\"\n"
    "#\n"
    "# [[replacements]]\n"
    "# trigger = \"签名\"\n"
    "# replacement = \"张三 | 某某公司 | 138xxxxxxxx\"\n";

// ---------------------------------------------------------------------------
// Folder creation

// Creates `dir` and any missing parents with mode 0700; 0 or an errno value.
int make_dirs(const std::filesystem::path& dir) {
    // The folder itself is tried first and its parents only when one is missing. For
    // /home/u/.config/sotto without .config, the first mkdir fails with ENOENT, the recursion
    // creates .config, and the second mkdir succeeds.
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
        const auto parent = dir.parent_path();
        // Ends the recursion: a relative name of one part has an empty parent, and the root is its
        // own parent.
        if (parent.empty() || parent == dir) return err;
        if (const int e = make_dirs(parent); e != 0) return e;
        if (::mkdir(dir.c_str(), 0700) == 0) return 0;
        err = errno;
    }
    // Something has this name already, perhaps made by another process since the first attempt.
    // stat follows links, so a symbolic link to a folder is accepted, while a regular file or a
    // dangling link gives ENOTDIR.
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    return err;
}

// ---------------------------------------------------------------------------
// Reading

std::string_view type_name(const toml::node& n) {
    // The names carry their article because they are placed straight after "found" in the
    // messages.
    switch (n.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a floating-point number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// Starts with a blank so that callers can append it directly to a finished message.
std::string position(const toml::node& n) {
    const auto& b = n.source().begin;
    return fmt::format(" (line {}, column {})", b.line, b.column);
}

// Reads the known keys of one table into record fields; the first problem is
// kept in `error` and every later read is skipped.
class Fields {
public:
    // Only a reference to the table is kept, so the document must outlive this object. The name is
    // used for messages alone, as in `api.token`.
    Fields(const toml::table& table, std::string name) : table_(table), name_(std::move(name)) {}

    // Callers read all keys of a table and test this once at the end; until then it also acts as
    // the switch that turns later reads into no-ops.
    std::optional<std::string> error;

    // An absent key leaves `out` as it was, which is how defaults survive. The other optional
    // readers below do the same, and none of them touches `out` on an error.
    void text(std::string_view key, std::string& out) {
        const toml::node* n = find(key);
        if (n == nullptr) return;
        if (const auto* v = n->as_string()) out = v->get();
        else wrong_type(key, *n, "a string");
    }

    void boolean(std::string_view key, bool& out) {
        const toml::node* n = find(key);
        if (n == nullptr) return;
        if (const auto* v = n->as_boolean()) out = v->get();
        else wrong_type(key, *n, "a boolean");
    }

    template <typename Int>
    void integer(std::string_view key, Int& out) {
        const toml::node* n = find(key);
        if (n == nullptr) return;
        // Numbers are not converted: 16000.0 is a floating-point node and is reported as a wrong
        // type.
        const auto* v = n->as_integer();
        if (v == nullptr) return wrong_type(key, *n, "an integer");
        const std::int64_t x = v->get();
        // The upper bound comes from the field's own type, so the narrowing cast below cannot lose
        // anything. For a 16-bit unsigned field the range is 0 to 65535, and 70000 is an error
        // instead of wrapping to 4464. The bound itself must fit into 64 signed bits, which rules
        // out a uint64_t field.
        constexpr auto max = static_cast<std::int64_t>(std::numeric_limits<Int>::max());
        if (x < 0 || x > max) {
            error = fmt::format("invalid value for `{}`: {} is out of range 0 to {}{}", full_name(key), x, max,
                                position(*n));
            return;
        }
        out = static_cast<Int>(x);
    }

    void text_list(std::string_view key, std::vector<std::string>& out) {
        const toml::node* n = find(key);
        if (n == nullptr) return;
        const auto* arr = n->as_array();
        if (arr == nullptr) return wrong_type(key, *n, "an array of strings");
        // Collected aside and moved over at the end, so a bad item in the middle does not leave
        // half a list in `out`. An empty array is valid and replaces the default with an empty
        // list.
        std::vector<std::string> items;
        items.reserve(arr->size());
        for (const auto& item : *arr) {
            const auto* s = item.as_string();
            // The position in the message is that of the offending item, not of the array.
            if (s == nullptr) return wrong_type(key, item, "an array of strings");
            items.push_back(s->get());
        }
        out = std::move(items);
    }

    void hotkey_mode(std::string_view key, HotkeyMode& out) {
        const toml::node* n = find(key);
        if (n == nullptr) return;
        const auto* v = n->as_string();
        if (v == nullptr) return wrong_type(key, *n, "a string");
        const std::optional<HotkeyMode> mode = parse_hotkey_mode(v->get());
        if (!mode) {
            error = fmt::format("invalid value for `{}`: \"{}\" is neither \"hold\" nor \"toggle\"{}", full_name(key),
                                v->get(), position(*n));
            return;
        }
        out = *mode;
    }

    // A key that must be present.
    void required_text(std::string_view key, std::string& out) {
        // Needed before the lookup: without it, a missing second key would overwrite the message
        // about the first one.
        if (error) return;
        if (table_.get(key) == nullptr) {
            // A missing key has no position of its own, so the position of the table that should
            // hold it is reported.
            error = fmt::format("missing field `{}` in `{}`{}", key, name_, position(table_));
            return;
        }
        text(key, out);
    }

private:
    const toml::node* find(std::string_view key) {
        // Returns the same null for an absent key and for an earlier error, so a reader needs one
        // test to cover both.
        if (error) return nullptr;
        return table_.get(key);
    }

    std::string full_name(std::string_view key) const { return fmt::format("{}.{}", name_, key); }

    void wrong_type(std::string_view key, const toml::node& n, std::string_view expected) {
        error = fmt::format("invalid type for `{}`: expected {}, found {}{}", full_name(key), expected, type_name(n),
                            position(n));
    }

    const toml::table& table_;
    std::string name_;
};

// The table `name` of the document, nullptr when absent; an error text when it
// is not a table.
std::optional<std::string> section(const toml::table& doc, std::string_view name, const toml::table*& out) {
    // Three outcomes: the table is absent (null `out`, no error), it is there (`out` set, no
    // error), or the name holds another type (null `out` and an error text). Clearing `out` first
    // lets the caller reuse one pointer without carrying over the previous section's table.
    out = nullptr;
    const toml::node* n = doc.get(name);
    if (n == nullptr) return std::nullopt;
    out = n->as_table();
    if (out == nullptr)
        return fmt::format("invalid type for `{}`: expected a table, found {}{}", name, type_name(*n), position(*n));
    return std::nullopt;
}

// Fills `config` from the document; the reader's message on failure.
std::optional<std::string> read_document(const toml::table& doc, Config& config) {
    // Sections are read in a fixed order and the first failure ends the whole read, so one message
    // is reported even when several sections are wrong. Keys and sections that are not asked for
    // here are ignored without an error. A new setting has to be added here, in serialize_config
    // and, if it is text, in find_invalid_text.
    const toml::table* t = nullptr;

    if (auto e = section(doc, "api", t)) return e;
    if (t != nullptr) {
        Fields f(*t, "api");
        auto& a = config.api;
        f.text("backend", a.backend);
        f.text("appid", a.appid);
        f.text("token", a.token);
        f.text("resource_id", a.resource_id);
        f.text("language", a.language);
        f.text("selfhost_url", a.selfhost_url);
        f.text("selfhost_token", a.selfhost_token);
        f.text("local_model", a.local_model);
        if (f.error) return f.error;
    }

    if (auto e = section(doc, "hotkey", t)) return e;
    if (t != nullptr) {
        Fields f(*t, "hotkey");
        f.text_list("modifiers", config.hotkey.modifiers);
        f.text("key", config.hotkey.key);
        f.hotkey_mode("mode", config.hotkey.mode);
        if (f.error) return f.error;
    }

    if (auto e = section(doc, "audio", t)) return e;
    if (t != nullptr) {
        Fields f(*t, "audio");
        f.integer("sample_rate", config.audio.sample_rate);
        f.integer("max_recording_seconds", config.audio.max_recording_seconds);
        if (f.error) return f.error;
    }

    if (auto e = section(doc, "feedback", t)) return e;
    if (t != nullptr) {
        Fields f(*t, "feedback");
        f.boolean("show_overlay", config.feedback.show_overlay);
        f.boolean("play_sound", config.feedback.play_sound);
        f.boolean("mute_system_audio", config.feedback.mute_system_audio);
        if (f.error) return f.error;
    }

    if (auto e = section(doc, "output", t)) return e;
    if (t != nullptr) {
        Fields f(*t, "output");
        f.boolean("restore_clipboard", config.output.restore_clipboard);
        f.boolean("append_space", config.output.append_space);
        if (f.error) return f.error;
    }

    if (auto e = section(doc, "general", t)) return e;
    if (t != nullptr) {
        Fields f(*t, "general");
        f.boolean("auto_start", config.general.auto_start);
        f.boolean("accessibility_prompt_shown", config.general.accessibility_prompt_shown);
        if (f.error) return f.error;
    }

    // This name must hold an array of tables, which is what repeated [[replacements]] headers
    // produce. File order is kept, which matters because the template promises that the first
    // matching rule wins.
    if (const toml::node* n = doc.get("replacements")) {
        const auto* arr = n->as_array();
        if (arr == nullptr)
            return fmt::format("invalid type for `replacements`: expected an array of tables, found {}{}",
                               type_name(*n), position(*n));
        config.replacements.reserve(arr->size());
        // Counts from zero, so a fault in the second block is reported as `replacements[1]`.
        std::size_t index = 0;
        for (const auto& item : *arr) {
            const auto* rule = item.as_table();
            if (rule == nullptr)
                return fmt::format("invalid type for `replacements[{}]`: expected a table, found {}{}", index,
                                   type_name(item), position(item));
            Replacement r;
            Fields f(*rule, fmt::format("replacements[{}]", index));
            // Both keys are mandatory, but an empty string counts as present.
            f.required_text("trigger", r.trigger);
            f.required_text("replacement", r.replacement);
            if (f.error) return f.error;
            config.replacements.push_back(std::move(r));
            ++index;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Writing

void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        // Where char is signed, the bytes of a multi-byte character would be negative and pass the
        // "below 0x20" test. As unsigned values they are 0x80 or more and are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else out += ch;
        }
    }
    out += '"';
}

// The key is written bare, without quoting or escaping, so it has to be a valid bare TOML key. The
// value may hold anything that is valid UTF-8.
void put_text(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    put_string(out, value);
    out += '\n';
}

void put_bool(std::string& out, std::string_view key, bool value) {
    out += key;
    out += value ? " = true\n" : " = false\n";
}

void put_uint(std::string& out, std::string_view key, std::uint64_t value) {
    out += key;
    out += " = ";
    out += std::to_string(value);
    out += '\n';
}

// The name of the first text field that is not valid UTF-8, if any.
std::optional<std::string> find_invalid_text(const Config& c) {
    // Pointers avoid copying the texts just to check them. The hotkey mode is left out because it
    // is written from two fixed names.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"api.backend", &c.api.backend},
        {"api.appid", &c.api.appid},
        {"api.token", &c.api.token},
        {"api.resource_id", &c.api.resource_id},
        {"api.language", &c.api.language},
        {"api.selfhost_url", &c.api.selfhost_url},
        {"api.selfhost_token", &c.api.selfhost_token},
        {"api.local_model", &c.api.local_model},
        {"hotkey.key", &c.hotkey.key},
    };
    for (const auto& [name, value] : texts)
        if (!is_valid_utf8(*value)) return std::string(name);
    for (std::size_t i = 0; i < c.hotkey.modifiers.size(); ++i)
        if (!is_valid_utf8(c.hotkey.modifiers[i])) return fmt::format("hotkey.modifiers[{}]", i);
    for (std::size_t i = 0; i < c.replacements.size(); ++i) {
        if (!is_valid_utf8(c.replacements[i].trigger)) return fmt::format("replacements[{}].trigger", i);
        if (!is_valid_utf8(c.replacements[i].replacement)) return fmt::format("replacements[{}].replacement", i);
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::filesystem::path> config_dir() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Only absolute paths are accepted. An unset, empty or relative XDG_CONFIG_HOME falls through
    // to HOME, and with neither usable there is no folder to fall back on.
    if (xdg != nullptr && xdg[0] == '/') base = xdg;
    else if (home != nullptr && home[0] == '/') base = std::filesystem::path(home) / ".config";
    else return Error("Failed to locate AppData/Roaming directory");

    // Works on the text of the path alone: a base of /home/u/x/../cfg gives /home/u/cfg/sotto.
    // Links are not resolved.
    auto dir = (base / "sotto").lexically_normal();
    // Whatever is there already is used as it is: a file in the way makes the
    // files inside it fail to open, each with its own error.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return dir;
    if (const int err = make_dirs(dir); err != 0) return Error::from_errno("Failed to create config directory", err);
    return dir;
}

Result<std::filesystem::path> config_path() {
    // Asking for the path can create the folder as a side effect, and so can loading or saving.
    auto dir = config_dir();
    if (!dir) return dir.take_error();
    return *dir / "config.toml";
}

std::string_view hotkey_mode_name(HotkeyMode mode) { return mode == HotkeyMode::Toggle ? "toggle" : "hold"; }

// The match is exact, so "Toggle" or "hold " is refused. The accepted names must stay the same as
// those hotkey_mode_name writes, or a saved file could not be read back.
std::optional<HotkeyMode> parse_hotkey_mode(std::string_view name) {
    if (name == "hold") return HotkeyMode::Hold;
    if (name == "toggle") return HotkeyMode::Toggle;
    return std::nullopt;
}

std::string_view default_config_template() { return kTemplate; }

Status write_default_config_template(const std::filesystem::path& path) {
    // The file gets the default mode of write_file_atomic, 0600, which suits a file meant to hold
    // a token.
    return write_file_atomic(path, kTemplate, fmt::format("Failed to write default config: {}", path.string()));
}

Result<Config> parse_config(std::string_view text, std::string_view source_name) {
    const auto fail = [&](std::string cause) {
        return Error::with_cause(fmt::format("Failed to parse config file: {}", source_name), std::move(cause));
    };
    toml::table doc;
    try {
        doc = toml::parse(text, source_name);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        // The library's description carries no position, so it is added here in the same form as
        // for the record's own errors.
        return fail(fmt::format("{} (line {}, column {})", e.description(), b.line, b.column));
    }
    // Starts from the defaults, and the document then overrides what it names, so an empty text
    // yields a default configuration. On an error this partly filled record is dropped and does
    // not reach the caller.
    Config config;
    if (auto err = read_document(doc, config)) return fail(std::move(*err));
    return config;
}

Result<std::string> serialize_config(const Config& c) {
    // Checked before any output is built, because load_file refuses a file that is not valid
    // UTF-8: one bad byte in a field would make the saved configuration unreadable.
    if (auto bad = find_invalid_text(c))
        return Error::with_cause("Failed to serialize config to TOML", fmt::format("`{}` is not valid UTF-8", *bad));

    // Built from the record alone, so comments and unknown keys of an existing file do not appear
    // in the result. Values equal to the defaults are written too.
    std::string out;
    out.reserve(512);
    out += "[api]\n";
    put_text(out, "backend", c.api.backend);
    put_text(out, "appid", c.api.appid);
    put_text(out, "token", c.api.token);
    put_text(out, "resource_id", c.api.resource_id);
    put_text(out, "language", c.api.language);
    put_text(out, "selfhost_url", c.api.selfhost_url);
    put_text(out, "selfhost_token", c.api.selfhost_token);
    put_text(out, "local_model", c.api.local_model);

    out += "\n[hotkey]\nmodifiers = [";
    for (std::size_t i = 0; i < c.hotkey.modifiers.size(); ++i) {
        if (i != 0) out += ", ";
        put_string(out, c.hotkey.modifiers[i]);
    }
    out += "]\n";
    put_text(out, "key", c.hotkey.key);
    put_text(out, "mode", hotkey_mode_name(c.hotkey.mode));

    out += "\n[audio]\n";
    put_uint(out, "sample_rate", c.audio.sample_rate);
    put_uint(out, "max_recording_seconds", c.audio.max_recording_seconds);

    out += "\n[feedback]\n";
    put_bool(out, "show_overlay", c.feedback.show_overlay);
    put_bool(out, "play_sound", c.feedback.play_sound);
    put_bool(out, "mute_system_audio", c.feedback.mute_system_audio);

    out += "\n[output]\n";
    put_bool(out, "restore_clipboard", c.output.restore_clipboard);
    put_bool(out, "append_space", c.output.append_space);

    out += "\n[general]\n";
    put_bool(out, "auto_start", c.general.auto_start);
    put_bool(out, "accessibility_prompt_shown", c.general.accessibility_prompt_shown);

    // Each rule becomes a block with its own header; with no rules nothing is written, and reading
    // that back gives an empty list.
    for (const auto& r : c.replacements) {
        out += "\n[[replacements]]\n";
        put_text(out, "trigger", r.trigger);
        put_text(out, "replacement", r.replacement);
    }
    return out;
}

namespace {

// Reads and parses the file at `path` (writing the template when it is missing).
Result<Config> load_file(const std::filesystem::path& file) {
    const std::filesystem::path* path = &file;
    const std::string read_context = fmt::format("Failed to read config file: {}", path->string());

    auto text = read_file(*path, read_context);
    if (!text) {
        // Only a failed read looks at whether the file is there, so the usual
        // case costs one open and one read.
        std::error_code ec;
        // The template is written only when the file is known to be absent. If the check itself
        // fails, or the file exists but cannot be read, the read error is returned and nothing is
        // overwritten.
        if (!std::filesystem::exists(*path, ec) && !ec) {
            if (auto st = write_default_config_template(*path); !st) return st.take_error();
            // The new template is not parsed; the caller gets a record with its built-in defaults.
            return Config{};
        }
        return text.take_error();
    }
    if (!is_valid_utf8(*text)) return Error::with_cause(read_context, "stream did not contain valid UTF-8");
    return parse_config(*text, path->string());
}

// The last configuration this thread parsed, with the stamp its file had before
// it was read. An unchanged file is not read again; any change to it (a save, an
// edit, a replacement, a removal) changes its stamp. Errors are never kept.
struct LoadedConfig {
    std::filesystem::path path;
    FileStamp stamp;
    Config config;
};
// One copy per thread, so no lock is needed. Threads do not tell each other about a change; each
// notices it by the stamp at its next load.
thread_local std::optional<LoadedConfig> t_last_loaded;

}  // namespace

Result<Config> Config::load() {
    auto path = config_path();
    if (!path) return path.take_error();

    // Stamp first, then read: a change in between leaves an older stamp with the
    // newer content, which only costs one more read next time.
    const std::optional<FileStamp> stamp = file_stamp(*path);
    // The path is compared as well, since it is derived from the environment again on each call.
    // On a match the caller gets its own copy and may change it without affecting the kept one.
    if (stamp && t_last_loaded && t_last_loaded->stamp == *stamp && t_last_loaded->path == *path) {
        return t_last_loaded->config;
    }
    // Dropped before reading, so that a failed load leaves nothing behind to be returned later.
    t_last_loaded.reset();

    Result<Config> loaded = load_file(*path);
    // A stamp less than 100 ms old could also belong to a second quick write, so its content is
    // returned but not kept: a file saved 50 ms ago is read again at the next load. A file that
    // was missing at the start has no stamp, so that result is not kept either.
    if (loaded && stamp && file_stamp_settled(*stamp)) t_last_loaded = LoadedConfig{*path, *stamp, *loaded};
    return loaded;
}

// The kept copy is not updated here. The save puts a new file in place under the same name, which
// changes the stamp, so the next load reads it.
Status Config::save() const {
    auto path = config_path();
    if (!path) return path.take_error();
    auto text = serialize_config(*this);
    if (!text) return text.take_error();
    return write_file_atomic(*path, *text, fmt::format("Failed to write config file: {}", path->string()));
}

bool Config::is_api_configured() const {
    if (api.backend == "selfhost") return true;
    // Any backend name other than "selfhost", even an unknown one, needs both values; either alone
    // is not enough. Only their presence is tested, not whether the service accepts them.
    return !api.appid.empty() && !api.token.empty();
}

}  // namespace sotto
