#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "config/config.hpp"
#include "history/history.hpp"
#include "replace/replace.hpp"

namespace {

// A private configuration folder for the benchmarks of this file.
struct BenchConfigHome {
    std::filesystem::path root;
    std::optional<std::string> old_xdg;
    BenchConfigHome() {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg = old;
        std::string tmpl = (std::filesystem::temp_directory_path() / "sotto-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root = tmpl;
        ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }
    ~BenchConfigHome() {
        if (old_xdg) ::setenv("XDG_CONFIG_HOME", old_xdg->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

}  // namespace

// Config::load runs on every main-loop pass while recording (~100 times a second):
// one folder check, one read and one parse of the commented template.
static void BM_ConfigLoadTemplate(benchmark::State& state) {
    BenchConfigHome home;
    (void)sotto::Config::load();  // writes the template
    for (auto _ : state) {
        auto c = sotto::Config::load();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ConfigLoadTemplate);

static void BM_ConfigParseTemplate(benchmark::State& state) {
    for (auto _ : state) {
        auto c = sotto::parse_config(sotto::default_config_template(), "config.toml");
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ConfigParseTemplate);

// One append to a full history (load 500 entries, save 500 entries, fsync).
static void BM_HistoryAppendFull(benchmark::State& state) {
    BenchConfigHome home;
    std::vector<sotto::HistoryEntry> entries(sotto::kMaxHistoryEntries,
                                             {"2025-03-07 09:05:31", "一段典型长度的识别结果，大约二十个字。", 4200});
    (void)sotto::save_history(entries);
    for (auto _ : state) {
        auto st = sotto::append_history("新的一条", 1000);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_HistoryAppendFull)->Unit(benchmark::kMillisecond);

static void BM_ApplyReplacementsTenRules(benchmark::State& state) {
    std::vector<sotto::Replacement> rules;
    for (int i = 0; i < 10; ++i) rules.push_back({"触发词" + std::to_string(i), "replacement"});
    const std::string text = "「这是一段没有匹配任何规则的识别结果，长度适中。」";
    for (auto _ : state) {
        auto out = sotto::apply_replacements(text, rules);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ApplyReplacementsTenRules);
