#pragma once
// The cached snapshot of a Hugging Face checkpoint, found the way the hub's own tools
// look for it (HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub,
// else ~/.cache/huggingface/hub; refs/main names the snapshot). Tests that need real
// files skip when it is not there.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace sotto::test {

inline std::filesystem::path hf_cache_root() {
    if (const char* v = std::getenv("HF_HUB_CACHE"); v != nullptr && *v != 0) return v;
    if (const char* v = std::getenv("HF_HOME"); v != nullptr && *v != 0) return std::filesystem::path(v) / "hub";
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v != nullptr && *v != 0) {
        return std::filesystem::path(v) / "huggingface" / "hub";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".cache" / "huggingface" / "hub";
}

// The snapshot folder of `org/name` at main when it holds `needed`.
inline std::optional<std::filesystem::path> cached_snapshot(const std::string& org, const std::string& name,
                                                            const std::string& needed = "model.safetensors") {
    const auto repo = hf_cache_root() / ("models--" + org + "--" + name);
    std::ifstream ref(repo / "refs" / "main");
    std::string commit;
    if (!(ref >> commit)) return std::nullopt;
    const auto dir = repo / "snapshots" / commit;
    std::error_code ec;
    if (!std::filesystem::exists(dir / needed, ec)) return std::nullopt;
    return dir;
}

}  // namespace sotto::test
