#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "common/fs.hpp"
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

// Config::load runs on every main-loop pass while recording (~100 times a second).
// An unchanged file: one stat, the copy of the last parsed configuration.
static void BM_ConfigLoadUnchanged(benchmark::State& state) {
    BenchConfigHome home;
    (void)sotto::Config::load();  // writes the template
    const auto path = sotto::config_path().value();
    while (!sotto::file_stamp_settled(*sotto::file_stamp(path))) ::usleep(10'000);
    (void)sotto::Config::load();
    for (auto _ : state) {
        auto c = sotto::Config::load();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ConfigLoadUnchanged);

// A file changed since the last load: one stat, one read and one parse of the
// commented template.
static void BM_ConfigLoadChanged(benchmark::State& state) {
    BenchConfigHome home;
    (void)sotto::Config::load();
    const auto path = sotto::config_path().value();
    for (auto _ : state) {
        state.PauseTiming();
        (void)sotto::write_file_atomic(path, sotto::default_config_template(), "bench");
        state.ResumeTiming();
        auto c = sotto::Config::load();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ConfigLoadChanged);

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
