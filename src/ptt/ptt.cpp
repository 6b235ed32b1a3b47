/*
 * Turns push-to-talk words into commands and back through one table, so the command line and the
 * socket line accept the same spellings. Both parsers end in parse_command, which matches the
 * whole word exactly.
 */
#include "ptt/ptt.hpp"

#include <array>
#include <utility>

namespace sotto::ptt {

namespace {

constexpr std::array<std::pair<PttCommand, std::string_view>, 3> kNames{{
    {PttCommand::Press, "press"},
    {PttCommand::Release, "release"},
    {PttCommand::Toggle, "toggle"},
}};

}  // namespace

std::string_view command_name(PttCommand command) {
    for (const auto& [c, name] : kNames)
        if (c == command) return name;
    // Reached only by a value without a row in kNames; a new enumerator needs its row there, or it
    // goes by this name.
    return "toggle";
}

std::optional<PttCommand> parse_command(std::string_view word) {
    for (const auto& [c, name] : kNames)
        if (name == word) return c;
    return std::nullopt;
}

std::optional<PttCommand> parse_command_line(std::string_view line) {
    if (line.size() > kMaxCommandLine) return std::nullopt;
    // Takes off one line feed only: "press\n" becomes "press", while "press\n\n" keeps one and
    // matches no name.
    if (line.ends_with('\n')) line.remove_suffix(1);
    return parse_command(line);
}

Invocation parse_invocation(std::span<const std::string_view> words) {
    Invocation out;
    if (words.empty()) return out;
    if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
        out.kind = Invocation::Kind::Help;
        return out;
    }
    std::optional<PttCommand> command;
    // A bare "--ptt" fits neither form, and "--ptt=" leaves an empty word after its six
    // characters; both leave command unset and end as Usage.
    if (words.size() == 2 && words[0] == "--ptt") command = parse_command(words[1]);
    else if (words.size() == 1 && words[0].starts_with("--ptt=")) command = parse_command(words[0].substr(6));
    if (!command) {
        out.kind = Invocation::Kind::Usage;
        return out;
    }
    out.kind = Invocation::Kind::Send;
    out.command = *command;
    return out;
}

std::string_view usage_text() {
    return "用法：sotto [--ptt press|release|toggle]\n"
           "  不带参数          启动 Sotto\n"
           "  --ptt press       开始说话（同按下快捷键）\n"
           "  --ptt release     结束说话（同松开快捷键）\n"
           "  --ptt toggle      未在录音时开始，正在录音时结束\n"
           "--ptt 只通知正在运行的 Sotto，随即退出；供桌面环境的快捷键绑定使用。\n";
}

}  // namespace sotto::ptt
