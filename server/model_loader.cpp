#include "server/model_loader.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/log.hpp"
#include "hub/hub.hpp"
#include "server/pocketsphinx_recognizer.hpp"
#include "server/whisper_recognizer.hpp"
#include "whisper/engine.hpp"
#include "whisper/model_config.hpp"

namespace sotto::server {

namespace {

LogTarget logt("sotto::server");

// The files of a Whisper checkpoint, as hub requests.
const std::vector<hub::FileRequest>& whisper_files() {
    static const std::vector<hub::FileRequest> files = [] {
        std::vector<hub::FileRequest> out;
        for (const auto& f : whisper::checkpoint_files()) out.push_back({f.name, f.required});
        return out;
    }();
    return files;
}

constexpr double kMiB = 1024.0 * 1024.0;

// Where a download has got to, told to the health check, the log and a terminal.
// Called on the downloading thread only.
class DownloadReport {
public:
    DownloadReport(std::string repo_id, ModelState& state)
        : repo_id_(std::move(repo_id)), state_(state), bar_(isatty(STDERR_FILENO) == 1) {}
    ~DownloadReport() { end_bar(); }
    DownloadReport(const DownloadReport&) = delete;
    DownloadReport& operator=(const DownloadReport&) = delete;

    void operator()(const hub::Progress& p) {
        if (p.total == 0) return;
        const double fraction = std::min(1.0, static_cast<double>(p.done) / static_cast<double>(p.total));
        // A model whose files are all in the cache is not downloading: the hub's
        // look at the revision is part of loading it.
        fetching_ = fetching_ || p.done < p.total;
        if (fetching_) state_.downloading(fraction);
        // Files already in the cache count as done from the first report: only what
        // this run downloads is logged.
        const int tenth = static_cast<int>(std::floor(fraction * 10));
        if (first_tenth_ < 0) first_tenth_ = tenth;
        if (tenth > logged_tenth_ && tenth > first_tenth_) {
            logged_tenth_ = tenth;
            clear_bar();
            logt->info("downloading {}: {}% of {:.0f} MiB", repo_id_, tenth * 10, p.total / kMiB);
        }
        const int percent = static_cast<int>(std::floor(fraction * 100));
        if (bar_ && (percent != drawn_percent_ || drawn_ == false)) draw_bar(percent, p);
    }

private:
    void draw_bar(int percent, const hub::Progress& p) {
        constexpr int kWidth = 30;
        const int filled = percent * kWidth / 100;
        // The cursor is left at the start of the line, so a log record of the
        // downloader itself writes over the bar rather than after it.
        std::fprintf(stderr, "\r\033[Kdownloading %s [%s%s] %3d%% %.0f/%.0f MiB\r", repo_id_.c_str(),
                     std::string(static_cast<std::size_t>(filled), '#').c_str(),
                     std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), percent, p.done / kMiB,
                     p.total / kMiB);
        std::fflush(stderr);
        drawn_percent_ = percent;
        drawn_ = true;
    }
    // The log writes to the same terminal: its line goes where the bar was, and the
    // bar is drawn again below it on the next report.
    void clear_bar() {
        if (!drawn_) return;
        std::fputs("\033[K", stderr);
        drawn_ = false;
    }
    void end_bar() {
        if (!drawn_) return;
        std::fputs("\n", stderr);
        drawn_ = false;
    }

    const std::string repo_id_;
    ModelState& state_;
    const bool bar_;
    bool fetching_ = false;
    bool drawn_ = false;
    int drawn_percent_ = -1;
    int first_tenth_ = -1;
    int logged_tenth_ = 0;
};

Result<std::filesystem::path> download(const std::string& repo_id, ModelState& state, const std::atomic<bool>& cancel) {
    const auto hub_options = hub::HubOptions::from_environment();
    logt->info("fetching the speech model {} from {} into the cache {}{}", repo_id, hub_options.endpoint,
               hub_options.cache_dir.string(), hub_options.offline ? " (offline: the cache only)" : "");
    Result<std::filesystem::path> snapshot = Error("not downloaded");
    {
        DownloadReport report(repo_id, state);
        snapshot = hub::snapshot_download(
            repo_id, whisper_files(), hub_options, [&](const hub::Progress& p) { report(p); }, &cancel);
    }
    if (!snapshot) {
        return Error::wrap(fmt::format("Failed to download the speech model {} into the cache {}", repo_id,
                                       hub_options.cache_dir.string()),
                           snapshot.error());
    }
    logt->info("speech model {} is in {}", repo_id, snapshot->string());
    return snapshot;
}

}  // namespace

ModelSource locate_model(const ServerOptions& options) {
    if (options.model.empty()) {
        if (options.engine == EngineKind::PocketSphinx) return {{}, default_model_dir()};
        return {kDefaultWhisperModel, {}};
    }
    std::error_code ec;
    if (options.model_is_folder || options.engine == EngineKind::PocketSphinx ||
        std::filesystem::is_directory(options.model, ec) || !hub::is_repo_id(options.model)) {
        return {{}, options.model};
    }
    return {options.model, {}};
}

std::string model_name(const ServerOptions& options) {
    const auto source = locate_model(options);
    return source.repo_id.empty() ? source.dir.string() : source.repo_id;
}

bool model_in_cache(const ServerOptions& options) {
    const auto source = locate_model(options);
    if (source.repo_id.empty()) return true;
    return static_cast<bool>(hub::cached_snapshot(source.repo_id, whisper_files(), hub::HubOptions::from_environment()));
}

Result<std::filesystem::path> fetch_model(const ServerOptions& options, ModelState& state,
                                          const std::atomic<bool>& cancel) {
    const auto source = locate_model(options);
    if (!source.repo_id.empty()) {
        if (model_in_cache(options)) {
            state.loading();
        } else {
            state.downloading(0);
        }
        return download(source.repo_id, state, cancel);
    }
    state.loading();
    return source.dir;
}

Result<std::filesystem::path> prefetch_model(const ServerOptions& options, ModelState& state,
                                             const std::atomic<bool>& cancel) {
    auto fetched = fetch_model(options, state, cancel);
    std::error_code ec;
    if (fetched && !std::filesystem::is_directory(*fetched, ec)) {
        return Error(fmt::format("The speech model folder {} does not exist", fetched->string()));
    }
    return fetched;
}

Result<std::unique_ptr<DecoderPool>> load_recognizers(const ServerOptions& options, ModelState& state,
                                                      const std::atomic<bool>& cancel) {
    auto fetched = fetch_model(options, state, cancel);
    if (!fetched) return fetched.take_error();
    const std::filesystem::path dir = std::move(*fetched);
    state.loading();
    if (options.engine == EngineKind::PocketSphinx) {
        logt->info("loading {} PocketSphinx recognisers from {}", options.max_sessions, dir.string());
        return DecoderPool::create(options.max_sessions, [&] { return make_pocketsphinx_recognizer(dir); });
    }
    logt->info("loading the Whisper model from {}", dir.string());
    whisper::EngineOptions engine_options;
    engine_options.threads = options.threads;
    engine_options.precision = options.precision;
    engine_options.max_seconds = options.max_seconds;
    auto engine = whisper::Engine::load(dir, engine_options);
    if (!engine) return engine.take_error();
    logt->info("loaded {}; {} recognisers share it", (*engine)->description(), options.max_sessions);
    std::shared_ptr<whisper::Engine> shared = std::move(*engine);
    return DecoderPool::create(options.max_sessions, [&] { return make_whisper_recognizer(shared); });
}

Result<std::unique_ptr<DecoderPool>> load_english_fallback(std::size_t size) {
    const auto dir = default_model_dir();
    logt->info("loading {} PocketSphinx recognisers from {} for English until the speech model is ready", size,
               dir.string());
    return DecoderPool::create(size, [&] { return make_pocketsphinx_recognizer(dir); });
}

}  // namespace sotto::server
