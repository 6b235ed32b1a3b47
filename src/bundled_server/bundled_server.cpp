/*
 * Turns configuration and server output into plain values for the code that runs the child
 * process: whether a local server applies, the command line to start it with, and what a status
 * line says. Nothing here starts a process or opens a socket; apart from reading HOME, the results
 * depend on the arguments alone. The process code builds the argument list before it forks, then
 * feeds the child's output lines to the parser. An empty optional means "does not apply" or "not
 * understood".
 */
#include "bundled_server/bundled_server.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundled_server/model_catalogue.hpp"
#include "net/ws_client.hpp"

namespace sotto {

std::optional<LoopbackAddress> bundled_server_address(const std::string& backend, const std::string& effective_url,
                                                      const std::string& builtin_url) {
    if (backend != "selfhost" || effective_url != builtin_url) return std::nullopt;
    Result<net::WsUrl> parsed = net::parse_ws_url(builtin_url);
    if (!parsed || parsed->tls) return std::nullopt;
    const std::string& host = parsed->host;
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") return std::nullopt;
    return LoopbackAddress{host, parsed->port};
}

std::string foreign_listener_message(const LoopbackAddress& address, std::uint32_t uid) {
    return fmt::format(
        "本机端口 {} 已被另一个用户（uid {}）的程序占用，它不是 Sotto 的识别服务器。为保护你的录音，Sotto "
        "不会把音频发给它。"
        "\n\n请关闭占用该端口的程序后重试，或在配置文件中用 selfhost_url 指定你信任的识别服务器。",
        address.port, uid);
}

std::optional<ServerStatusLine> parse_server_status_line(std::string_view line) {
    constexpr std::string_view kPrefix = "sotto-server status ";
    if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the object
    // test below.
    const nlohmann::json j = nlohmann::json::parse(line.substr(kPrefix.size()), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto state = j.find("state");
    if (state == j.end() || !state->is_string()) return std::nullopt;
    ServerStatusLine out;
    const std::string& name = state->get_ref<const std::string&>();
    if (name == "downloading") {
        out.state = ServerStatusLine::State::Downloading;
        if (auto p = j.find("progress"); p != j.end() && p->is_number()) {
            const double v = p->get<double>();
            // Clamped to the range the status promises: 1.7 becomes 1 and -0.2 becomes 0. A
            // missing or non-numeric progress leaves 0.
            out.progress = v < 0 ? 0 : (v > 1 ? 1 : v);
        }
    } else if (name == "loading") {
        out.state = ServerStatusLine::State::Loading;
    } else if (name == "ready") {
        out.state = ServerStatusLine::State::Ready;
    } else if (name == "failed") {
        out.state = ServerStatusLine::State::Failed;
        if (auto e = j.find("error"); e != j.end() && e->is_string()) out.error = e->get<std::string>();
    } else {
        // An unknown state rejects the whole line, so the caller treats it as ordinary output.
        return std::nullopt;
    }
    return out;
}

int desktop_compute_threads(int cores) {
    if (cores <= 2) return cores < 1 ? 1 : cores;
    // 3 cores give 3 / 2 = 1, raised to 2; 12 give 6; 32 give 16, cut to 8.
    return std::clamp(cores / 2, 2, 8);
}

std::vector<std::string> bundled_server_arguments(const std::string& local_model, const LoopbackAddress& address,
                                                  int threads) {
    std::vector<std::string> args;
    if (local_model == kPocketSphinxModel) {
        args = {"--engine", "pocketsphinx"};
    } else {
        args = {"--engine", "whisper"};
        // A folder is named as one, so that a folder that does not exist is reported
        // as missing rather than looked up on the hub.
        std::string model = local_model.empty() ? std::string() : local_model;
        if (model.starts_with("~/")) {
            if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
                // substr(1) keeps the slash: "~/m" with HOME=/home/u becomes "/home/u/m", which
                // the folder test below then recognises.
                model = std::string(home) + model.substr(1);
            }
        }
        if (model.starts_with("/") || model.starts_with("./") || model.starts_with("../")) {
            args.insert(args.end(), {"--model-dir", model});
        } else if (!model.empty()) {
            args.insert(args.end(), {"--model", model});
        }
        args.insert(args.end(), {"--threads", std::to_string(threads), "--english-fallback", "--status-lines"});
    }
    args.insert(args.end(), {"--host", address.host, "--port", std::to_string(address.port)});
    return args;
}

}  // namespace sotto
