#include "main/app.hpp"
#include "main/platform/linux_app.hpp"
#include "main/platform/quit_signal.hpp"

int main() {
    sotto::platform::install_quit_signal_handlers();
    sotto::App app = sotto::platform::make_linux_app();
    return sotto::app_main(app);
}
