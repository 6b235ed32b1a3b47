// sotto-server: the bundled self-hosted recognition server.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "server/decoder_pool.hpp"
#include "server/options.hpp"
#include "server/recognizer.hpp"
#include "server/server.hpp"

namespace {
sotto::LogTarget logt("sotto::server");
}

// Returns 2 for a bad command line, 1 when the token file, the recognisers or the server fail, and
// 0 after help or a stop signal.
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
        // A token file takes precedence over a token already in the options.
        options.token = std::move(*token);
    }
    if (options.model_dir.empty()) options.model_dir = default_model_dir();

    // Signals are taken synchronously by this thread; every thread started from here
    // on inherits the mask, so none of them is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // sigwait below needs these signals blocked; otherwise their default action would end the
    // process without the orderly stop.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a closed connection then returns an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    logt->info("loading {} recognisers from {}", options.max_sessions, options.model_dir.string());
    const auto model_dir = options.model_dir;
    // The pool holds one recogniser for each allowed session.
    auto pool = DecoderPool::create(options.max_sessions, [&] { return make_pocketsphinx_recognizer(model_dir); });
    if (!pool) {
        logt->error("{:#}", pool.error());
        return 1;
    }
    // The server works on the pool owned here, so the pool has to outlive it.
    auto server = Server::start(options, **pool);
    if (!server) {
        logt->error("{:#}", server.error());
        return 1;
    }
    std::printf("sotto-server listening on %s\n", (*server)->url().c_str());
    // Output to a pipe is buffered, and without the flush a waiting reader would not see the
    // address while this thread sleeps.
    std::fflush(stdout);

    int sig = 0;
    // A signal that arrived during loading is still pending and is taken here at once.
    sigwait(&stop_signals, &sig);
    logt->info("received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
    (*server)->stop();
    server = Error("stopped");  // destroys the server before the pool
    return 0;
}
