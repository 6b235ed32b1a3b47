/*
 * Runs the app over the Linux services, which must outlive the App built from them.
 */
#include "main/app.hpp"
#include "main/platform/linux_app.hpp"
#include "platform/platform/quit_signal.hpp"

int main() {
    sotto::platform::install_quit_signal_handlers();
    sotto::platform::LinuxServices services;
    sotto::App app = services.app();
    return sotto::app_main(app);
}
