#pragma once
// The desktop of the end-to-end tests: a private X display with a window manager
// and a tray host, a private PulseAudio whose microphone plays recorded speech, a
// fresh configuration folder, and a Tk paste target with the keyboard focus.
//
//   E2eDesktop d;
//   ASSERT_TRUE(d.start());
//   BackgroundProcess sotto = d.start_sotto(true);
//   ASSERT_TRUE(d.wait_logged("INFO  sotto] Keyboard hook installed.", 60s)) << d.diagnostics();

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace sotto::test {

// Real recorded speech: "go forward ten meters".
inline const std::filesystem::path kSpeechRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";

std::string lower(std::string s);

// The log's records without their time stamps ("INFO  sotto] Recording started").
std::vector<std::string> records(const std::filesystem::path& log);

std::optional<std::size_t> find_record(const std::vector<std::string>& recs, const std::string& prefix,
                                       std::size_t from = 0);

// The environment entry that makes sotto log each tray state it shows.
inline const std::string kLogTrayStates = "SPDLOG_LEVEL=sotto::tray::platform=debug";

// The tray states logged from record `from` on, in order ("Recording", ...).
std::vector<std::string> tray_states(const std::filesystem::path& log, std::size_t from = 0);

// The number of records that begin with `prefix`.
std::size_t count_records(const std::filesystem::path& log, const std::string& prefix);

class E2eDesktop {
public:
    E2eDesktop();
    ~E2eDesktop();
    E2eDesktop(const E2eDesktop&) = delete;
    E2eDesktop& operator=(const E2eDesktop&) = delete;

    // Window manager, tray host, microphone, configuration and runtime folders, the
    // speech as WAV, the target window focused.
    testing::AssertionResult start();

    // sotto from the build folder; with `own_network`, in a network namespace of its
    // own, so that the bundled server it starts on the built-in loopback port is its
    // own, whatever other tests run at the same time. `env` ("NAME=value") is added.
    BackgroundProcess start_sotto(bool own_network, const std::vector<std::string>& env = {});
    // sotto in a network namespace of its own together with `companions`, programs
    // started there in the background first (a hub it downloads from, say); they
    // end with it. The program and its server run on two CPUs.
    BackgroundProcess start_sotto_with(const std::vector<std::string>& env,
                                       const std::vector<std::vector<std::string>>& companions);

    // Writes config.toml before the program's first start.
    void write_config(const std::string& toml);

    bool logged(const std::string& prefix) const;
    bool wait_logged(const std::string& prefix, std::chrono::milliseconds timeout) const;
    // The log and the program's standard error, for failure messages.
    std::string diagnostics() const;

    std::string typed() const;                  // the target field's text
    std::optional<std::string> focused();       // the window with the keyboard focus
    bool overlay_visible();                     // the recording overlay ("Sotto") is on screen
    std::optional<std::string> error_dialog();  // the visible error dialog ("Sotto 错误"), if any
    bool activate_target();

    bool hold_chord();  // Control + Left Win down
    bool release_chord();
    // Plays the speech into the microphone and waits until it has played.
    bool speak();
    // The same with another recording (any format sox reads).
    bool speak(const std::filesystem::path& recording);

    XDisplay x;
    PulseServer pulse;
    TempDir dir;
    std::filesystem::path home, runtime, log, typed_file, speech, history;

private:
    std::optional<ScopedEnv> xdg_config_, xdg_runtime_, home_env_, pulse_env_;
    std::optional<BackgroundProcess> target_;
};

}  // namespace sotto::test
