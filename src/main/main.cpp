#include <string_view>
#include <vector>

#include "main/app.hpp"
#include "main/platform/linux_app.hpp"
#include "platform/platform/quit_signal.hpp"
#include "ptt/platform/linux_ptt_socket.hpp"

int main(int argc, char** argv) {
    // `sotto --ptt ...` only tells the running instance: before anything of the
    // program starts (no display, no lock, no log, no dialog).
    if (argc > 1) {
        const std::vector<std::string_view> words(argv + 1, argv + argc);
        return sotto::ptt::command_line_main(words);
    }
    sotto::platform::install_quit_signal_handlers();
    sotto::platform::LinuxServices services;
    sotto::App app = services.app();
    return sotto::app_main(app);
}
