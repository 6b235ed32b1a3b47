/*
 * Gives tests scoped control of process-wide state (temp folder, environment, log sink) plus
 * polling and file helpers. The scoped objects act when built and undo it when destroyed, so
 * overlapping changes to one variable must end in reverse order. wait_until is the common polling
 * loop, which LogCapture uses on its own text.
 */
#include "support/test_support.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"
#include "support/records.hpp"

namespace sotto::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sotto-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template must be a writable string.
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken rights off the folder; without the owner bits its contents could not
    // be removed. The error_code overloads keep the destructor from throwing on a file system
    // error.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The value is copied because the setenv below may invalidate the pointer. An empty old_ means
    // the variable was unset, which differs from set to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// Member order matters: dir_ exists before its path is used here, and both variables are restored
// before the folder is removed.
IsolatedConfigHome::IsolatedConfigHome()
    : xdg_("XDG_CONFIG_HOME", dir_.path().string()), home_("HOME", dir_.path().string()) {}

namespace {
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string snapshot() {
        // The base class holds this same mutex around sink_it_, so a snapshot never sees half a
        // line while other threads log.
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        text_.append(buf.data(), buf.size());
    }
    void flush_() override {}

private:
    std::string text_;
};
}  // namespace

struct LogCapture::Impl {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) { sotto::set_log_sink(impl_->sink); }
// This clears the sink rather than restoring an earlier one, so captures do not nest.
LogCapture::~LogCapture() { sotto::set_log_sink(nullptr); }

std::string LogCapture::text() const { return impl_->sink->snapshot(); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> LogCapture::records() const { return log_records(text()); }

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

bool LogCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return contains(needle); }, timeout);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The last check catches a condition that came true during the final sleep, and makes a zero
    // timeout still test once.
    return cond();
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void exit_after_capped_write(std::uint64_t bytes, const std::function<Status()>& write) {
    // The signal's default action would kill the process before write could report an error.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlimit saved = lim;
    // Lowering just the soft limit lets the process raise it again afterwards.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const Status st = write();
    ::setrlimit(RLIMIT_FSIZE, &saved);  // the death-test output goes to a file too
    std::fprintf(stderr, "%s\n", st ? "saved" : st.error().full().c_str());
    // _Exit runs no destructors or atexit handlers, so the child does not clean up things its
    // parent still uses, such as a TempDir.
    std::_Exit(st ? 0 : 3);
}

}  // namespace sotto::test
