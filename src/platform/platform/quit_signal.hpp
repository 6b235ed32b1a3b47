#pragma once
// How the platform asks this program to quit on Linux: SIGTERM or SIGINT. The
// handlers only raise a flag; process_events reports it on the next pass.

namespace sotto::platform {

// Installs the SIGTERM and SIGINT handlers (idempotent).
void install_quit_signal_handlers();

// True once a quit signal has arrived.
bool quit_requested();

}  // namespace sotto::platform
