// sotto-server: the bundled self-hosted recognition server.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "server/decoder_pool.hpp"
#include "server/model_loader.hpp"
#include "server/model_state.hpp"
#include "server/options.hpp"
#include "server/server.hpp"
#include "server/status_lines.hpp"

namespace {

sotto::LogTarget logt("sotto::server");

// A stop asked for by a signal: the download sees it at its next piece, a wait
// before the next try of the model ends at once.
class StopRequest {
public:
    const std::atomic<bool>& flag() const { return flag_; }
    bool requested() const { return flag_.load(); }
    void request() {
        {
            std::lock_guard lock(mutex_);
            flag_.store(true);
        }
        changed_.notify_all();
    }
    // Waits `delay` unless a stop comes first; whether one came.
    bool wait_for(std::chrono::seconds delay) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, delay, [&] { return flag_.load(); });
    }

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// One line on standard output, out at once: a parent program reads it as it comes.
void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Waits for SIGINT or SIGTERM, or for SIGUSR1 once `done` is set (the worker thread
// telling this one that it has finished); the signal.
int wait_for_signal(const sigset_t& signals, const std::atomic<bool>& done) {
    int sig = 0;
    do {
        sigwait(&signals, &sig);
    } while (sig == SIGUSR1 && !done.load());
    return sig;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

int main(int argc, char** argv) {
    using namespace sotto;
    using namespace sotto::server;

    install_stderr_log();
    apply_log_levels();

    auto cmd = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (!cmd) {
        std::fprintf(stderr, "sotto-server: %s\n\n%s", cmd.error().full().c_str(), usage_text().c_str());
        return 2;
    }
    if (cmd->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    auto& options = cmd->options;
    if (cmd->token_file) {
        auto token = read_token_file(*cmd->token_file);
        if (!token) {
            logt->error("{:#}", token.error());
            return 1;
        }
        options.token = std::move(*token);
    }

    // Signals are taken synchronously by this thread; every thread started from here
    // on inherits the mask, so none of them is interrupted by them. SIGUSR1 is the
    // worker telling this thread that it is done (the model failed, or fetched).
    sigset_t wait_signals;
    sigemptyset(&wait_signals);
    sigaddset(&wait_signals, SIGINT);
    sigaddset(&wait_signals, SIGTERM);
    sigaddset(&wait_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &wait_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const bool retries = options.english_fallback && !options.download_only;
    ModelState model;
    // Known from the cache alone, so that the first status line already says it.
    if (!model_in_cache(options)) model.downloading(0);
    std::optional<StatusLines> status;
    if (options.status_lines) {
        status.emplace(model_name(options), retries ? std::optional(options.retry_interval) : std::nullopt);
    }
    const auto tell_status = [&status](const ModelState::View& view) {
        if (auto line = status->next(view)) print_line(*line);
    };
    StopRequest stop;
    std::atomic<bool> done{false};
    const pthread_t main_thread = pthread_self();

    if (options.download_only) {
        if (status) model.set_listener(tell_status);
        Result<std::filesystem::path> fetched = Error("not fetched");
        std::thread worker([&] {
            fetched = prefetch_model(options, model, stop.flag());
            if (!fetched && !stop.requested()) model.failed(fetched.error().full());
            done.store(true);
            pthread_kill(main_thread, SIGUSR1);
        });
        const int sig = wait_for_signal(wait_signals, done);
        stop.request();
        worker.join();
        if (sig != SIGUSR1) {
            logt->info("received {}, stopping before the speech model is complete (the next download resumes it)",
                       signal_name(sig));
            return 1;
        }
        if (!fetched) {
            logt->error("{:#}", fetched.error());
            return 1;
        }
        logt->info("the speech model {} is present in {}", model_name(options), fetched->string());
        return 0;
    }

    // Loaded before the server listens, so that English is served from the first
    // status line on. The model's pool outlives the server; the fallback's goes once
    // the model is ready and no session uses it.
    std::unique_ptr<DecoderPool> fallback;
    if (options.english_fallback) {
        auto loaded = load_english_fallback(options.max_sessions);
        if (loaded) {
            fallback = std::move(*loaded);
            model.set_fallback(*fallback);
        } else {
            logt->warn("going on without the English fallback: {:#}", loaded.error());
        }
    }
    // The server listens before the model is there, so that the health check can
    // report a download of minutes.
    std::unique_ptr<DecoderPool> pool;
    auto server = Server::start(options, model);
    if (!server) {
        logt->error("{:#}", server.error());
        return 1;
    }
    if (status) model.set_listener(tell_status);

    std::thread loader([&] {
        for (;;) {
            auto loaded = load_recognizers(options, model, stop.flag());
            if (stop.requested()) return;  // a cancelled download is no failure
            if (loaded) {
                pool = std::move(*loaded);
                model.ready(*pool);
                print_line("sotto-server listening on " + (*server)->url());
                // English sessions that began on the fallback end on it; then its
                // recognisers (about 90 MB each) go.
                if (fallback) {
                    while (fallback->in_use() > 0) {
                        if (stop.wait_for(std::chrono::seconds(1))) return;
                    }
                    fallback.reset();
                    logt->info("the English fallback is freed: the speech model serves every session");
                }
                return;
            }
            logt->error("{:#}", loaded.error());
            model.failed(loaded.error().full());
            if (!retries) {
                done.store(true);
                pthread_kill(main_thread, SIGUSR1);
                return;
            }
            logt->info("trying the speech model {} again in {} s{}", model_name(options),
                       options.retry_interval.count(), fallback ? "; English is served by PocketSphinx meanwhile" : "");
            if (stop.wait_for(options.retry_interval)) return;
        }
    });

    const int sig = wait_for_signal(wait_signals, done);
    stop.request();
    loader.join();
    int exit_status = 0;
    if (sig == SIGUSR1) {
        exit_status = 1;  // the loader has logged why
    } else {
        logt->info("received {}, stopping", signal_name(sig));
    }
    (*server)->stop();
    server = Error("stopped");  // destroys the server before the pools
    return exit_status;
}
