// Creates a mute guard against the server in PULSE_SERVER, says "MUTED" once the
// output is muted, then dies the way its argument says:
//   segv       a write to an inaccessible page
//   abort      std::abort()
//   terminate  an exception escaping a second thread (std::terminate)
//   hold       waits for ever, for a kill -9 no hook can see
// Exit status 3: no guard; 4: the output was not muted; 2: bad usage.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "mute/mute_guard.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* how = argv[1];
    auto guard = sotto::mute::MuteGuard::create();
    if (!guard) return 3;
    auto muted = sotto::mute::get_mute();
    if (!muted || !*muted) return 4;
    std::fputs("MUTED\n", stdout);
    std::fflush(stdout);

    if (std::strcmp(how, "segv") == 0) {
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 2;
        *static_cast<volatile char*>(page) = 1;
    } else if (std::strcmp(how, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(how, "terminate") == 0) {
        std::thread([] { throw std::runtime_error("crash on a second thread"); }).join();
    } else if (std::strcmp(how, "hold") == 0) {
        for (;;) ::pause();
    }
    return 2;
}
