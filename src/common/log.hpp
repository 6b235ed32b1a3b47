#pragma once
// Logging: one process-wide sink (the log file, standard error for the tools, or a
// capture sink in tests) shared by one spdlog logger per target ("sotto",
// "sotto::audio", ...). Every record is one line:
//   [2026-12-14T13:19:55Z INFO  sotto::audio] message
// with continuation lines of a multi-line message indented by 4 blanks.
//
// Minimum level info; the environment variable SPDLOG_LEVEL overrides it
// (for example SPDLOG_LEVEL=debug, or SPDLOG_LEVEL=sotto::asr=debug).
//
// Usage in a module:
//   namespace { sotto::LogTarget logt("sotto::audio"); }
//   logt->info("Using input device: {}", name);

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "common/error.hpp"

namespace sotto {

// The logger for a target, created on first use with the current sink.
std::shared_ptr<spdlog::logger> get_logger(std::string_view target);

// A module's logger handle; cheap to copy, valid for the life of the process.
class LogTarget {
public:
    explicit LogTarget(std::string_view target) : logger_(get_logger(target)) {}
    spdlog::logger* operator->() const { return logger_.get(); }
    spdlog::logger& get() const { return *logger_; }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// The formatter that produces the line format above.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Routes every logger (existing and future) to `sink`, formatted with the line
// format; nullptr discards every record.
void set_log_sink(spdlog::sink_ptr sink);

// Opens `path` for appending (created with mode 0600 when missing) and routes all
// logging there. The error carries the OS error as its cause.
Status install_file_log(const std::filesystem::path& path);

// Routes all logging to standard error (for the command-line tools and the server).
void install_stderr_log();

// The completion handler of a task spawned on its own: logs the exception that
// ended it, if any, at error level as "<task> failed: <what>" ("<task> failed"
// for one that is not a std::exception). A task ended by cancellation
// (operation_aborted) has not failed and is not logged.
void log_task_exception(const LogTarget& logt, std::string_view task, const std::exception_ptr& thrown);

// Applies the default minimum level (info) and the SPDLOG_LEVEL override.
void apply_log_levels();

}  // namespace sotto
