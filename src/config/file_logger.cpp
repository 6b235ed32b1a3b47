/*
 * Points all logging at a file in the configuration folder; a failure goes to standard error
 * because the log file that should hold it could not be opened.
 */
#include "config/file_logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/log.hpp"
#include "config/config.hpp"

namespace sotto {

void init_file_logger() {
    auto dir = config_dir();
    const std::filesystem::path path = dir ? *dir / "sotto.log" : std::filesystem::path("sotto.log");
    if (auto st = install_file_log(path); !st) {
        fmt::print(stderr, "{:#}\n", st.error());
        std::fflush(stderr);
        std::exit(1);
    }
}

}  // namespace sotto
