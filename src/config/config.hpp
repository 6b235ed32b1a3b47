#pragma once
// The user's settings: the records of config.toml, where the file lives, and how
// it is read and written.
//
// There is no configuration held in memory between uses: every user calls
// Config::load when it needs current values and works on its own copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto {

// Values a key takes when the file does not contain it.
std::string default_backend();                  // "selfhost"
std::string default_resource_id();              // "volc.seedasr.sauc.duration"
std::string default_language();                 // "zh-CN"
std::vector<std::string> default_modifiers();   // {"ctrl"}
std::string default_key();                      // "LCmd"
std::uint32_t default_sample_rate();            // 16000
std::uint16_t default_max_recording_seconds();  // 120
bool default_true();                            // true
std::string default_local_model();              // "openai/whisper-base"

// [api]: which recognition backend to use and its credentials.
struct ApiConfig {
    std::string backend = default_backend();  // "selfhost" or "volcano"
    std::string appid;                        // Volcano App ID
    std::string token;                        // Volcano Access Token
    std::string resource_id = default_resource_id();
    std::string language = default_language();
    std::string selfhost_url;    // overrides the built-in self-hosted endpoint when non-empty
    std::string selfhost_token;  // access token for that server
    // The bundled server's speech model: a hub repository id ("openai/whisper-small"),
    // a model folder, or "pocketsphinx". Not in the first-run template.
    std::string local_model = default_local_model();

    friend bool operator==(const ApiConfig&, const ApiConfig&) = default;
};

// How the chord drives a dictation: held for as long as one speaks, or pressed
// once to start and once more to stop (releases then mean nothing).
enum class HotkeyMode { Hold, Toggle };

// The names the file uses: "hold", "toggle".
std::string_view hotkey_mode_name(HotkeyMode mode);
// The mode a name stands for (exact, case-sensitive); none for any other text.
std::optional<HotkeyMode> parse_hotkey_mode(std::string_view name);

// [hotkey]: the global chord (one modifier list plus one main key).
struct HotkeyConfig {
    std::vector<std::string> modifiers = default_modifiers();
    std::string key = default_key();
    // Not in the first-run template: a file without it holds the chord.
    HotkeyMode mode = HotkeyMode::Hold;

    friend bool operator==(const HotkeyConfig&, const HotkeyConfig&) = default;
};

// [audio]
struct AudioConfig {
    std::uint32_t sample_rate = default_sample_rate();                      // Hz
    std::uint16_t max_recording_seconds = default_max_recording_seconds();  // 0 = no limit

    friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

// [feedback]
struct FeedbackConfig {
    bool show_overlay = default_true();
    bool play_sound = default_true();
    bool mute_system_audio = false;

    friend bool operator==(const FeedbackConfig&, const FeedbackConfig&) = default;
};

// [output]
struct OutputConfig {
    bool restore_clipboard = default_true();
    // A space after each pasted text that does not end in a CJK character, so
    // dictations in a spaced script do not run into one another. Not in the
    // first-run template.
    bool append_space = false;

    friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// [general]
struct GeneralConfig {
    bool auto_start = false;
    bool accessibility_prompt_shown = false;

    friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

// One [[replacements]] rule: a whole spoken phrase turned into a fixed text.
struct Replacement {
    std::string trigger;
    std::string replacement;

    friend bool operator==(const Replacement&, const Replacement&) = default;
};

struct Config {
    ApiConfig api;
    HotkeyConfig hotkey;
    AudioConfig audio;
    FeedbackConfig feedback;
    OutputConfig output;
    GeneralConfig general;
    std::vector<Replacement> replacements;  // file order; first match wins

    // Reads config.toml. On first run (no file) writes the commented template and
    // returns the defaults without reading the template back. Never returns a
    // partially read configuration. Cheap enough to call on every main-loop pass.
    static Result<Config> load();

    // Replaces config.toml with this configuration (every key, fixed order, no comments).
    Status save() const;

    // True when the selected backend can be used: "selfhost" always, otherwise
    // only with both a Volcano App ID and Access Token.
    bool is_api_configured() const;

    friend bool operator==(const Config&, const Config&) = default;
};

// The folder "sotto" in the user's configuration directory
// ($XDG_CONFIG_HOME, else $HOME/.config), created (mode 0700) when missing.
Result<std::filesystem::path> config_dir();

// config_dir() / "config.toml".
Result<std::filesystem::path> config_path();

// Writes the commented first-run template to `path` (replacing any file there).
Status write_default_config_template(const std::filesystem::path& path);

// The exact bytes of the first-run template.
std::string_view default_config_template();

// Parses TOML text into a Config (the reading half of Config::load). The error's
// message is "Failed to parse config file: <source_name>" with the reader's
// message as cause.
Result<Config> parse_config(std::string_view text, std::string_view source_name);

// The TOML text Config::save writes. Fails with "Failed to serialize config to
// TOML" when a text is not valid UTF-8.
Result<std::string> serialize_config(const Config& config);

}  // namespace sotto
