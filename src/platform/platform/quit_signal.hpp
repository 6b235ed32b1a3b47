#pragma once
// How the platform asks this program to quit on Linux: SIGTERM, SIGINT or SIGHUP. The
// handlers only raise a flag and wake a sleeping main loop; process_events reports
// it on the next pass.

namespace sotto::platform {

// Installs the SIGTERM, SIGINT and SIGHUP handlers (idempotent).
void install_quit_signal_handlers();

// True once a quit signal has arrived.
bool quit_requested();

// Becomes readable when a quit signal arrives (non-blocking; -1 before the
// handlers are installed). Whoever waits on it reads it empty afterwards.
int quit_signal_fd();

}  // namespace sotto::platform
