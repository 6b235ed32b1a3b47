/*
 * Turns a status snapshot and the configured hotkey into the Chinese text shown to the user, with
 * plain functions that keep no state between calls. Download figures go through one shared
 * rounding helper, so the tray note, the status line and the notice agree on the number. Chord
 * names are folded to lower case before they are compared. The check for a newly ready model needs
 * two snapshots, the earlier one first, because it looks for a change; the other status functions
 * judge the current one alone.
 */
#include "bundled_server/status_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "bundled_server/model_catalogue.hpp"
#include "common/language_tag.hpp"

namespace sotto {

namespace {

using Phase = BundledStatus::Phase;

// Rounds down, so 0.999 shows as 99 and 100 appears only once the fraction reaches 1. Fractions
// below 0 or above 1 are clamped to 0 and 100.
int percent(double fraction) {
    const double p = std::floor(fraction * 100.0);
    return p < 0 ? 0 : (p > 100 ? 100 : static_cast<int>(p));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string model_tray_note(const BundledStatus& status) {
    switch (status.phase) {
        case Phase::Downloading: return fmt::format("Sotto - 正在下载语音识别模型 {}%", percent(status.progress));
        case Phase::Loading: return "Sotto - 正在加载语音识别模型";
        case Phase::Failed: return "Sotto - 语音识别模型未就绪（仅可识别英文）";
        case Phase::Foreign: return "Sotto - 识别服务器端口被其他用户占用";
        // NotStarted, Starting, Ready and External end here.
        default: return {};
    }
}

std::string chord_display_text(const std::vector<std::string>& modifiers, const std::string& key) {
    std::vector<std::string> parts;
    for (const std::string& m : modifiers) {
        const std::string l = lower_ascii(m);
        if (l == "ctrl" || l == "control") parts.emplace_back("Ctrl");
        else if (l == "alt" || l == "option") parts.emplace_back("Alt");
        else if (l == "shift") parts.emplace_back("Shift");
        else if (l == "win" || l == "cmd" || l == "super" || l == "command") parts.emplace_back("Win");
        else parts.push_back(m);
    }
    // The key is matched by substring, unlike the modifiers, so that sided names count too: "LCmd"
    // folds to "lcmd", which contains "cmd" and gives "Win". Other keys, such as "F5", keep the
    // spelling they were given.
    const std::string k = lower_ascii(key);
    if (k.find("cmd") != std::string::npos || k.find("win") != std::string::npos) {
        parts.emplace_back("Win");
    } else {
        parts.push_back(key);
    }
    return fmt::format("{}", fmt::join(parts, "+"));
}

std::string model_ready_message(const std::vector<std::string>& modifiers, const std::string& key) {
    return fmt::format("语音识别模型已就绪，按住 {} 开始说话", chord_display_text(modifiers, key));
}

bool model_ready_news(const BundledStatus& before, const BundledStatus& now) {
    return now.phase == Phase::Ready && before.phase != Phase::Ready && now.downloaded;
}

std::optional<ModelBlock> model_block(const BundledStatus& status, std::string_view language) {
    // Tested before the English exemption, so a foreign server on the port blocks English
    // dictation as well.
    if (status.phase == Phase::Foreign) return ModelBlock{false, status.error};
    if (is_english_tag(language) || status.model == kPocketSphinxModel) return std::nullopt;
    if (status.phase == Phase::Downloading) {
        return ModelBlock{true, fmt::format("语音识别模型下载中（{}%）", percent(status.progress))};
    }
    if (status.phase == Phase::Failed) {
        return ModelBlock{false, fmt::format("语音识别模型 {} 还没有准备好，目前只能识别英文。\n\n原因：{}\n\n"
                                             "请检查网络连接：Sotto 每次启动时和运行中每 10 分钟会自动重试下载。"
                                             "也可以在终端运行\nsotto-server --model {} --download-only\n预先下载，"
                                             "或在设置中选择已下载的模型。",
                                             model_display_name(status.model), status.error, status.model)};
    }
    // Starting and Loading also end here and do not block a dictation.
    return std::nullopt;
}

std::string model_status_line(const BundledStatus& status) {
    const std::string name = model_display_name(status.model);
    switch (status.phase) {
        case Phase::NotStarted: return {};
        case Phase::Starting: return fmt::format("正在启动识别服务器（{}）", name);
        case Phase::Downloading: return fmt::format("正在下载 {}：{}%", name, percent(status.progress));
        case Phase::Loading: return fmt::format("正在加载 {}", name);
        case Phase::Ready: return fmt::format("{} 已就绪", name);
        case Phase::Failed: return fmt::format("{} 未就绪：{}", name, status.error);
        case Phase::External: return fmt::format("正在使用本机已运行的识别服务器（端口 {}）", status.address.port);
        case Phase::Foreign: return fmt::format("端口 {} 被其他用户的程序占用", status.address.port);
    }
    return {};
}

}  // namespace sotto
