#pragma once
// Helpers shared by the test suites.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto::test {

// A fresh folder under the system's temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points XDG_CONFIG_HOME (and HOME) at a private temp folder, so the configuration
// folder is <dir>/sotto.
class IsolatedConfigHome {
public:
    IsolatedConfigHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path sotto_dir() const { return dir_.path() / "sotto"; }

private:
    TempDir dir_;
    ScopedEnv xdg_;
    ScopedEnv home_;
};

// Captures every log line (in the project's line format) while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;    // whole lines, without the trailing line feed
    std::string text() const;                  // everything captured
    std::vector<std::string> records() const;  // the lines without their time stamps
    bool contains(const std::string& needle) const;
    // Waits (bounded) until a line containing `needle` has been logged.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Polls `cond` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Reads a whole file (empty string when it cannot be read).
std::string read_text(const std::filesystem::path& path);

// Writes `text` to `path` as it is, replacing the file; creates missing parent folders.
void write_text(const std::filesystem::path& path, std::string_view text);

// For the child of a death test: runs `write` while every write past `bytes` bytes
// of a file fails with "File too large" (a file-size limit, which binds root too;
// SIGXFSZ ignored), then prints "saved" or the error's full text on standard error
// and exits with status 0 when the write succeeded, 3 when it failed.
[[noreturn]] void exit_after_capped_write(std::uint64_t bytes, const std::function<Status()>& write);

}  // namespace sotto::test
