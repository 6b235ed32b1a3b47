// sotto-server: the bundled self-hosted recognition server.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "server/decoder_pool.hpp"
#include "server/model_loader.hpp"
#include "server/model_state.hpp"
#include "server/options.hpp"
#include "server/server.hpp"

namespace {
sotto::LogTarget logt("sotto::server");
}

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
    // loader telling this thread that the model failed.
    sigset_t wait_signals;
    sigemptyset(&wait_signals);
    sigaddset(&wait_signals, SIGINT);
    sigaddset(&wait_signals, SIGTERM);
    sigaddset(&wait_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &wait_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The server listens before the model is there, so that the health check can
    // report a download of minutes; the model's pool outlives the server.
    ModelState model;
    std::unique_ptr<DecoderPool> pool;
    auto server = Server::start(options, model);
    if (!server) {
        logt->error("{:#}", server.error());
        return 1;
    }

    std::atomic<bool> cancel{false};
    std::atomic<bool> failed{false};
    Error load_error("");
    const pthread_t main_thread = pthread_self();
    std::thread loader([&] {
        auto loaded = load_recognizers(options, model, cancel);
        if (!loaded) {
            load_error = loaded.take_error();
            failed.store(true);
            pthread_kill(main_thread, SIGUSR1);
            return;
        }
        pool = std::move(*loaded);
        model.ready(*pool);
        if (cancel.load()) return;  // stopping already
        std::printf("sotto-server listening on %s\n", (*server)->url().c_str());
        std::fflush(stdout);
    });

    int sig = 0;
    do {
        sigwait(&wait_signals, &sig);
    } while (sig == SIGUSR1 && !failed.load());
    cancel.store(true);
    loader.join();
    int status = 0;
    if (sig == SIGUSR1) {
        logt->error("{:#}", load_error);
        status = 1;
    } else {
        logt->info("received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    }
    (*server)->stop();
    server = Error("stopped");  // destroys the server before the pool
    return status;
}
