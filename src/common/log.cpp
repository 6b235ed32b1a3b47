/*
 * Sends the records of each target's logger through one shared forwarding sink, so the destination
 * can change after loggers have been handed out. A logger is looked up by name in spdlog's
 * registry and built on the first request, with the levels and the line format set up once just
 * before. Installing a file or standard error log only replaces what lies behind the forwarding
 * sink. Until one of them is installed the forwarding sink has no target, and records are dropped.
 * One mutex guards the set-up and the creation of loggers, while writing records relies on the
 * locks inside the sinks.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/cfg/env.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace sotto {
namespace {

std::mutex g_mutex;  // guards logger creation and level set-up
// Touched only with g_mutex held. Once it is true the environment is not read again, so a later
// change to SPDLOG_LEVEL has no effect.
bool g_levels_applied = false;

// Every logger writes to this one forwarding sink; set_log_sink swaps what it forwards to.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& dispatch_sink() {
    // Built on first use, so a LogTarget at namespace scope in another module can create its
    // logger during static initialisation, whatever order the modules start in.
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

// Names are padded to five characters so that the targets line up. Critical records share the name
// ERROR.
std::string_view level_name(spdlog::level::level_enum lvl) {
    switch (lvl) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO ";
        case spdlog::level::warn: return "WARN ";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "ERROR";
        default: return "INFO ";
    }
}

// Keeps the text of the last second it formatted, so a burst of records converts the calendar time
// once. The cache has no lock: the owning sink must format one record at a time, as the mt sinks
// do.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(msg.time);
        if (secs != cached_second_) {
            cached_second_ = secs;
            const std::time_t t = std::chrono::system_clock::to_time_t(secs);
            std::tm tm{};
            gmtime_r(&t, &tm);
            // The stamp takes 20 characters, as in 2026-12-14T13:19:55Z, so the buffer has room to
            // spare.
            char buf[32];
            const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
            cached_stamp_.assign(buf, n);
        }
        dest.push_back('[');
        dest.append(cached_stamp_.data(), cached_stamp_.data() + cached_stamp_.size());
        dest.push_back(' ');
        const auto lvl = level_name(msg.level);
        dest.append(lvl.data(), lvl.data() + lvl.size());
        dest.push_back(' ');
        dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
        dest.push_back(']');
        dest.push_back(' ');
        const char* p = msg.payload.data();
        const char* end = p + msg.payload.size();
        for (; p != end; ++p) {
            dest.push_back(*p);
            if (*p == '\n') {
                static constexpr char indent[] = "    ";
                dest.append(indent, indent + 4);
            }
        }
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

private:
    std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> cached_second_{};
    std::string cached_stamp_;
};

// The caller must hold g_mutex, since the flag is tested and set without a lock of its own.
void apply_levels_locked() {
    if (g_levels_applied) return;
    g_levels_applied = true;
    // New loggers get a clone of the registry's formatter, which they also push
    // into their sinks: make it ours.
    spdlog::set_formatter(std::make_unique<LineFormatter>());
    // The default goes first: set after the environment's levels, it would overwrite them.
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

std::shared_ptr<spdlog::logger> get_logger(std::string_view target) {
    // Held from the lookup to the registration. Otherwise two threads could both miss the same
    // name, and spdlog throws when a name is registered twice.
    std::lock_guard lock(g_mutex);
    apply_levels_locked();
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sink_ptr(dispatch_sink()));
    spdlog::initialize_logger(logger);  // applies the configured levels (and the registry's flush level)
    // Every record reaches the file at once (initialize_logger would reset this).
    logger->flush_on(spdlog::level::trace);
    return logger;
}

void set_log_sink(spdlog::sink_ptr sink) {
    if (!sink) {
        dispatch_sink()->set_sinks({});
        return;
    }
    // The formatter is set before the sink is attached, so no record can reach it in spdlog's own
    // format.
    sink->set_formatter(make_line_formatter());
    dispatch_sink()->set_sinks({sink});
}

Status install_file_log(const std::filesystem::path& path) {
    // Create the file ourselves first so it gets mode 0600 (the log may hold
    // recognised text) and so the OS error is ours to report.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_errno("Failed to open log file", errno);
    ::close(fd);
    try {
        // The argument false opens the file without truncating it, which keeps the records of
        // earlier runs.
        set_log_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false));
    } catch (const std::exception& e) {
        return Error::with_cause("Failed to open log file", e.what());
    }
    return {};
}

void log_task_exception(const LogTarget& logt, std::string_view task, const std::exception_ptr& thrown) {
    if (!thrown) return;
    try {
        std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        // This handler must come before the one for std::exception, its base class, or a cancelled
        // task would be logged as failed.
        if (e.code() != boost::asio::error::operation_aborted) logt->error("{} failed: {}", task, e.what());
    } catch (const std::exception& e) {
        logt->error("{} failed: {}", task, e.what());
    } catch (...) {
        logt->error("{} failed", task);
    }
}

void install_stderr_log() { set_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

void apply_log_levels() {
    std::lock_guard lock(g_mutex);
    apply_levels_locked();
}

}  // namespace sotto
