/*
 * Checks the configuration on its way from built-in template to disk and back: finding the folder,
 * loading strictly, saving in a fixed layout and reusing an unchanged file. Config::load and
 * Config::save take no path and find config.toml through the environment, so the tests first point
 * that at a temporary folder. A test then lays down a file or saves a record, and compares the
 * loaded record, the raw bytes, the permissions or the number of files left in the folder. The
 * last group needs the file's stamp to settle before a load, because only then may the content be
 * kept for the next one.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/test_support.hpp"

namespace {

using sotto::Config;
using sotto::HotkeyMode;
using sotto::test::IsolatedConfigHome;
using sotto::test::read_text;
using sotto::test::write_text;

// Returns 0 if the path cannot be examined, so a missing file fails the comparison with 0600 or
// 0700. The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must
// be clear too.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Counts the direct entries, hidden ones included. A result of 1 after a load or save means that
// config.toml stands alone, with no temporary file beside it.
std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// The fixture holds the template as written by hand, with the default
// documentation address; a build with another address changes line 2 only.
std::string expected_template() {
    std::string text = read_text(std::filesystem::path(SOTTO_SOURCE_DIR) / "tests/fixtures/config_template.toml");
    const std::string fixture_url = "https://github.com/sotto-dictation/sotto/blob/main/README.md";
    const auto at = text.find(fixture_url);
    // If the address is not found, the text stays as it is and the byte comparison in the caller
    // decides.
    if (at != std::string::npos) text.replace(at, fixture_url.size(), SOTTO_DOC_URL);
    return text;
}

// A config file with `text`; returns its path.
std::filesystem::path put_config(const IsolatedConfigHome& home, std::string_view text) {
    // Succeeds when the folder already exists, so loops can call put_config repeatedly to put the
    // next text in the same file.
    std::filesystem::create_directories(home.sotto_dir());
    const auto path = home.sotto_dir() / "config.toml";
    write_text(path, text);
    return path;
}

}  // namespace

TEST(ConfigTemplate, MatchesFixtureByteForByte) {
    const std::string expected = expected_template();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sotto::default_config_template(), expected);
    // Ties the length to a number outside the fixture: adding a line to both the template and the
    // fixture still fails until this count is changed.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 66);

    sotto::test::TempDir dir;
    const auto path = dir.path() / "written.toml";
    // The target exists beforehand, so the equality below shows that the old text was replaced and
    // not added to.
    write_text(path, "an older, longer file that must be replaced completely\n\n\n");
    ASSERT_TRUE(sotto::write_default_config_template(path));
    EXPECT_EQ(read_text(path), expected);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(ConfigTemplate, ReadsBackAsDefaultsExceptKey) {
    auto parsed = sotto::parse_config(sotto::default_config_template(), "template");
    ASSERT_TRUE(parsed) << parsed.error().full();
    Config expected;
    // The template names LWin, while a record built in code starts with LCmd. This is the one
    // field in which the parsed template differs from Config{}.
    expected.hotkey.key = "LWin";
    EXPECT_EQ(*parsed, expected);
}

// The defaults are spelled out as literals because other tests use Config{} as their expected
// value and would follow a changed default without failing.
TEST(ConfigDefaults, RecordDefaultsAndDefaultFunctions) {
    const Config c;
    EXPECT_EQ(c.api.backend, "selfhost");
    EXPECT_EQ(c.api.appid, "");
    EXPECT_EQ(c.api.token, "");
    EXPECT_EQ(c.api.resource_id, "volc.seedasr.sauc.duration");
    EXPECT_EQ(c.api.language, "zh-CN");
    EXPECT_EQ(c.api.selfhost_url, "");
    EXPECT_EQ(c.api.selfhost_token, "");
    EXPECT_EQ(c.api.local_model, "openai/whisper-base");
    EXPECT_EQ(c.hotkey.modifiers, std::vector<std::string>{"ctrl"});
    EXPECT_EQ(c.hotkey.key, "LCmd");
    EXPECT_EQ(c.audio.sample_rate, 16000u);
    EXPECT_EQ(c.audio.max_recording_seconds, 120u);
    EXPECT_TRUE(c.feedback.show_overlay);
    EXPECT_TRUE(c.feedback.play_sound);
    EXPECT_FALSE(c.feedback.mute_system_audio);
    EXPECT_TRUE(c.output.restore_clipboard);
    EXPECT_FALSE(c.output.append_space);
    EXPECT_FALSE(c.general.auto_start);
    EXPECT_FALSE(c.general.accessibility_prompt_shown);
    EXPECT_TRUE(c.replacements.empty());
    // These functions state some of the defaults a second time and have to agree with the record
    // checked above.
    EXPECT_EQ(sotto::default_max_recording_seconds(), 120);
    EXPECT_EQ(sotto::default_sample_rate(), 16000u);
    EXPECT_TRUE(sotto::default_true());
}

TEST(ConfigDir, XdgThenHomeThenError) {
    sotto::test::TempDir tmp;
    {
        // An absolute XDG_CONFIG_HOME wins; missing parents are created private.
        sotto::test::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "a/b").string());
        // HOME is valid here too, so the result shows that XDG_CONFIG_HOME takes precedence and is
        // not merely the only choice.
        sotto::test::ScopedEnv home("HOME", (tmp.path() / "home").string());
        auto dir = sotto::config_dir();
        ASSERT_TRUE(dir) << dir.error().full();
        EXPECT_EQ(*dir, tmp.path() / "a/b/sotto");
        EXPECT_EQ(mode_of(*dir), 0700u);
        EXPECT_EQ(mode_of(tmp.path() / "a/b"), 0700u);
        auto path = sotto::config_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, tmp.path() / "a/b/sotto/config.toml");
    }
    // A relative path would name a different folder for each working directory, so it is passed
    // over just like an unset or empty value.
    for (const std::optional<std::string>& xdg_value :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"relative/dir"}}) {
        // Unset, empty or relative XDG_CONFIG_HOME: $HOME/.config.
        sotto::test::ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
        sotto::test::ScopedEnv home("HOME", (tmp.path() / "home").string());
        auto dir = sotto::config_dir();
        ASSERT_TRUE(dir) << dir.error().full();
        EXPECT_EQ(*dir, tmp.path() / "home/.config/sotto");
    }
    {
        sotto::test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        sotto::test::ScopedEnv home("HOME", std::nullopt);
        auto dir = sotto::config_dir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().full(), "Failed to locate AppData/Roaming directory");
        auto path = sotto::config_path();
        ASSERT_FALSE(path);
        // The error from config_dir has to reach the callers of config_path and load unchanged,
        // with no further context wrapped around it.
        EXPECT_EQ(path.error(), dir.error());
        auto loaded = Config::load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), dir.error());
    }
    {
        // "sotto" exists but is a file: it is the folder all the same, and what is
        // written inside it fails with its own error.
        sotto::test::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "x").string());
        std::filesystem::create_directories(tmp.path() / "x");
        write_text(tmp.path() / "x/sotto", "");
        auto dir = sotto::config_dir();
        ASSERT_TRUE(dir) << dir.error().full();
        EXPECT_EQ(*dir, tmp.path() / "x/sotto");
        const auto file = (tmp.path() / "x/sotto/config.toml").string();
        auto loaded = Config::load();
        ASSERT_FALSE(loaded);
        // load treats the unreachable config.toml as missing and goes on to write the template,
        // which is why the message speaks of writing. full() gives the failed step with its path,
        // then the system's reason.
        EXPECT_EQ(loaded.error().full(), "Failed to write default config: " + file + ": Not a directory");
        auto saved = Config{}.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full(), "Failed to write config file: " + file + ": Not a directory");
        EXPECT_EQ(read_text(tmp.path() / "x/sotto"), "") << "the file in the way is left alone";
    }
    {
        // A parent that is a file.
        sotto::test::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "x/sotto/deeper").string());
        // Relies on the file x/sotto left by the block above. There only the last folder was in
        // the way and config_dir still succeeded; here a parent cannot be created, so config_dir
        // itself fails.
        auto dir = sotto::config_dir();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().full(), "Failed to create config directory: Not a directory");
    }
}

TEST(ConfigLoad, FirstRunWritesTemplateThenSecondRunReadsIt) {
    IsolatedConfigHome home;
    auto first = Config::load();
    ASSERT_TRUE(first) << first.error().full();
    // The first load returns the built-in defaults, not a reading of the template it has just
    // written. Its key is therefore LCmd although the file already says LWin.
    EXPECT_EQ(*first, Config{});
    EXPECT_EQ(first->hotkey.key, "LCmd");

    const auto path = home.sotto_dir() / "config.toml";
    EXPECT_EQ(read_text(path), expected_template());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(home.sotto_dir()), 0700u);

    auto second = Config::load();
    ASSERT_TRUE(second) << second.error().full();
    // From the second load on, the file decides, and the key changes to LWin with no edit by the
    // user.
    EXPECT_EQ(second->hotkey.key, "LWin");
    Config expected;
    expected.hotkey.key = "LWin";
    EXPECT_EQ(*second, expected);
}

// An empty file is valid TOML and differs from a missing one: it gives the defaults of the record,
// and no template is written over it.
TEST(ConfigLoad, EmptyFileIsDefaultAndNotRewritten) {
    IsolatedConfigHome home;
    const auto path = put_config(home, "");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_EQ(*c, Config{});
    EXPECT_EQ(read_text(path), "");
}

TEST(ConfigLoad, PartialFileKeepsEveryOtherDefault) {
    IsolatedConfigHome home;
    put_config(home, "[feedback]\nplay_sound = false\n");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().full();
    // Starts from the record's defaults, so the expected key is LCmd: a key absent from the file
    // is not filled in from the template.
    Config expected;
    expected.feedback.play_sound = false;
    EXPECT_EQ(*c, expected);
    EXPECT_TRUE(c->feedback.show_overlay);
}

// Files written before a key existed load with its default, and the key is read
// wherever it stands in its section.
TEST(ConfigLoad, FilesWithoutTheNewerKeysLoadWithTheirDefaults) {
    IsolatedConfigHome home;
    const struct {
        const char* text;
        bool append_space;
        std::string_view local_model;
        // Rows that leave the mode out expect Hold, the same value that a file without the key has
        // to load with.
        HotkeyMode mode = HotkeyMode::Hold;
    } cases[] = {
        {"[api]\nbackend = \"selfhost\"\nselfhost_token = \"\"\n[output]\nrestore_clipboard = false\n", false,
         "openai/whisper-base"},
        {"[output]\nappend_space = true\nrestore_clipboard = false\n", true, "openai/whisper-base"},
        {"[api]\nlocal_model = \"pocketsphinx\"\n[output]\nrestore_clipboard = false\nappend_space = false\n", false,
         "pocketsphinx"},
        // The chord's mode: absent, or before or after the chord.
        {"[hotkey]\nmodifiers = [\"alt\"]\nkey = \"F9\"\n[output]\nrestore_clipboard = false\n", false,
         "openai/whisper-base", HotkeyMode::Hold},
        {"[hotkey]\nmode = \"toggle\"\nkey = \"F9\"\n[output]\nrestore_clipboard = false\n", false,
         "openai/whisper-base", HotkeyMode::Toggle},
        {"[hotkey]\nkey = \"F9\"\nmode = \"hold\"\n[output]\nrestore_clipboard = false\n", false,
         "openai/whisper-base", HotkeyMode::Hold},
    };
    for (const auto& tc : cases) {
        // Each round overwrites the same path shortly after the last load, so load must notice the
        // new text and not reuse the previous result.
        put_config(home, tc.text);
        auto c = Config::load();
        ASSERT_TRUE(c) << tc.text << c.error().full();
        EXPECT_EQ(c->output.append_space, tc.append_space) << tc.text;
        // Every row sets this key to false, the opposite of its default, to show that it is read
        // whichever keys stand around it.
        EXPECT_FALSE(c->output.restore_clipboard) << tc.text;
        EXPECT_EQ(c->api.local_model, tc.local_model) << tc.text;
        EXPECT_EQ(c->hotkey.mode, tc.mode) << tc.text;
    }
}

TEST(ConfigLoad, AcceptedValuesAtTheLimits) {
    IsolatedConfigHome home;
    // The limits are those of the integer types: 65535 fits 16 bits and 4294967295 fits 32. Zero
    // is accepted for both keys, and hexadecimal works, so 0x10 loads as 16.
    const struct {
        const char* text;
        std::uint32_t sample_rate;
        std::uint16_t max_seconds;
    } cases[] = {
        {"[audio]\nmax_recording_seconds = 0\n", 16000, 0},
        {"[audio]\nmax_recording_seconds = 65535\n", 16000, 65535},
        {"[audio]\nsample_rate = 4294967295\nmax_recording_seconds = 0x10\n", 4294967295u, 16},
        {"[audio]\nsample_rate = 0\n", 0, 120},
    };
    for (const auto& tc : cases) {
        put_config(home, tc.text);
        auto c = Config::load();
        ASSERT_TRUE(c) << tc.text << c.error().full();
        EXPECT_EQ(c->audio.sample_rate, tc.sample_rate) << tc.text;
        EXPECT_EQ(c->audio.max_recording_seconds, tc.max_seconds) << tc.text;
    }
}

TEST(ConfigLoad, RulesKeepFileOrder) {
    IsolatedConfigHome home;
    put_config(home,
               "[[replacements]]\ntrigger = \"邮箱\"\nreplacement = \"me@example.com\"\n"
               "[[replacements]]\nreplacement = \"second\"\ntrigger = \"签名\"\nnote = \"ignored\"\n");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().full();
    // The rules keep their order in the file, while the keys inside a rule may come in any order.
    // The unknown key "note" is skipped without an error.
    const std::vector<sotto::Replacement> expected{{"邮箱", "me@example.com"}, {"签名", "second"}};
    EXPECT_EQ(c->replacements, expected);
}

// No value is converted to fit: 120.0, "120" and 1 for a boolean are all refused. The numbers just
// past the limits matter most, since 65536 cut to 16 bits, or 4294967296 cut to 32, would become
// 0, which is an accepted value.
TEST(ConfigLoad, StrictReadingFailsWithParseMessageAndTouchesNothing) {
    IsolatedConfigHome home;
    const struct {
        const char* text;
        const char* cause_part;  // expected somewhere in the reader's message
    } cases[] = {
        {"[audio]\nmax_recording_seconds = 65536\n", "max_recording_seconds"},
        {"[audio]\nmax_recording_seconds = -1\n", "max_recording_seconds"},
        {"[audio]\nmax_recording_seconds = 120.0\n", "max_recording_seconds"},
        {"[audio]\nmax_recording_seconds = \"120\"\n", "max_recording_seconds"},
        {"[audio]\nsample_rate = 4294967296\n", "sample_rate"},
        {"[audio]\nsample_rate = -16000\n", "sample_rate"},
        {"[api]\nappid = 12345\n", "api.appid"},
        {"[hotkey]\nmodifiers = \"ctrl\"\n", "hotkey.modifiers"},
        {"[hotkey]\nmodifiers = [\"ctrl\", 1]\n", "hotkey.modifiers"},
        {"[feedback]\nshow_overlay = \"yes\"\n", "feedback.show_overlay"},
        {"[output]\nappend_space = 1\n", "output.append_space"},
        // Only the two names, exactly as written by a save.
        {"[hotkey]\nmode = \"Toggle\"\n", "`hotkey.mode`: \"Toggle\" is neither \"hold\" nor \"toggle\" (line 2"},
        {"[hotkey]\nmode = \"push\"\n", "hotkey.mode"},
        {"[hotkey]\nmode = \"\"\n", "hotkey.mode"},
        {"[hotkey]\nmode = \"toggle \"\n", "hotkey.mode"},
        {"[hotkey]\nmode = true\n", "invalid type for `hotkey.mode`"},
        {"api = 5\n", "api"},
        {"[[replacements]]\ntrigger = \"邮箱\"\n", "replacement"},
        {"[[replacements]]\nreplacement = \"x\"\n", "trigger"},
        {"[[replacements]]\ntrigger = 1\nreplacement = \"x\"\n", "trigger"},
        {"[replacements]\ntrigger = \"a\"\nreplacement = \"x\"\n", "replacements"},
        {"[api]\nbackend = \"selfhost\"\nbackend = \"volcano\"\n", "line 3"},
        {"[api]\n[api]\n", "line 2"},
        {"[api\nbackend = \"selfhost\"\n", "line 1"},
    };
    for (const auto& tc : cases) {
        const auto path = put_config(home, tc.text);
        auto c = Config::load();
        ASSERT_FALSE(c) << tc.text;
        EXPECT_EQ(c.error().message(), "Failed to parse config file: " + path.string()) << tc.text;
        // The chain holds exactly two entries, the failed step with the path and then the reader's
        // cause. The check must stop the test, because the next line indexes the second entry.
        ASSERT_EQ(c.error().chain().size(), 2u) << tc.text;
        EXPECT_NE(c.error().chain()[1].find(tc.cause_part), std::string::npos) << tc.text << " -> " << c.error().full();
        EXPECT_EQ(read_text(path), tc.text);
        // A file that cannot be parsed stays where it is, with no backup or fresh template placed
        // next to it.
        EXPECT_EQ(entries_in(home.sotto_dir()), 1u);
    }
}

TEST(ConfigLoad, UnreadableOrNotUtf8IsAReadError) {
    IsolatedConfigHome home;
    // The byte 0xff cannot occur in UTF-8. It counts as a failure to read, not to parse, so the
    // message differs from the one for bad syntax.
    const auto path = put_config(home, "[api]\nlanguage = \"zh\xff\"\n");
    auto c = Config::load();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Failed to read config file: " + path.string());

    std::filesystem::remove(path);
    // Creating "sub" makes config.toml itself a folder, so the path exists but its content cannot
    // be read.
    std::filesystem::create_directories(path / "sub");
    c = Config::load();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().full(), "Failed to read config file: " + path.string() + ": Is a directory");
}

TEST(ConfigSave, WritesEveryKeyInFixedOrderAndRoundTrips) {
    IsolatedConfigHome home;
    Config c;
    c.api.backend = "volcano";
    c.api.appid = "app \"1\"";
    c.api.token = "tok\\en\twith\nbreaks\x01";
    c.api.language = "ja-JP";
    c.api.selfhost_url = "wss://asr.example.com:8848/";
    c.api.local_model = "/home/u/模型/whisper-small";
    c.hotkey.modifiers = {"ctrl", "shift"};
    c.hotkey.key = "F9";
    c.hotkey.mode = HotkeyMode::Toggle;
    c.audio.sample_rate = 48000;
    c.audio.max_recording_seconds = 0;
    c.feedback.play_sound = false;
    c.feedback.mute_system_audio = true;
    c.output.restore_clipboard = false;
    c.output.append_space = true;
    c.general.auto_start = true;
    c.general.accessibility_prompt_shown = true;
    c.replacements = {{"邮箱", "me@example.com"}, {"签名", "张三 | 某某公司\n138xxxxxxxx"}};
    auto st = c.save();
    ASSERT_TRUE(st) << st.error().full();

    const auto path = home.sotto_dir() / "config.toml";
    // Compared as one text, so the order of sections and keys, the blank lines and the escapes are
    // all fixed. Fields not set above, such as resource_id, are written with their defaults.
    EXPECT_EQ(read_text(path),
              "[api]\n"
              "backend = \"volcano\"\n"
              "appid = \"app \\\"1\\\"\"\n"
              "token = \"tok\\\\en\\twith\\nbreaks\\u0001\"\n"
              "resource_id = \"volc.seedasr.sauc.duration\"\n"
              "language = \"ja-JP\"\n"
              "selfhost_url = \"wss://asr.example.com:8848/\"\n"
              "selfhost_token = \"\"\n"
              "local_model = \"/home/u/模型/whisper-small\"\n"
              "\n"
              "[hotkey]\n"
              "modifiers = [\"ctrl\", \"shift\"]\n"
              "key = \"F9\"\n"
              "mode = \"toggle\"\n"
              "\n"
              "[audio]\n"
              "sample_rate = 48000\n"
              "max_recording_seconds = 0\n"
              "\n"
              "[feedback]\n"
              "show_overlay = true\n"
              "play_sound = false\n"
              "mute_system_audio = true\n"
              "\n"
              "[output]\n"
              "restore_clipboard = false\n"
              "append_space = true\n"
              "\n"
              "[general]\n"
              "auto_start = true\n"
              "accessibility_prompt_shown = true\n"
              "\n"
              "[[replacements]]\n"
              "trigger = \"邮箱\"\n"
              "replacement = \"me@example.com\"\n"
              "\n"
              "[[replacements]]\n"
              "trigger = \"签名\"\n"
              "replacement = \"张三 | 某某公司\\n138xxxxxxxx\"\n");
    EXPECT_EQ(mode_of(path), 0600u);

    auto back = Config::load();
    ASSERT_TRUE(back) << back.error().full();
    // Comparing whole records shows that each escape written above decodes to the character it
    // came from.
    EXPECT_EQ(*back, c);

    // The default record, including an empty modifier list, round-trips too.
    Config d;
    // The empty list has to be written out as "modifiers = []". If the key were left out, the next
    // load would fill in the default "ctrl".
    d.hotkey.modifiers.clear();
    ASSERT_TRUE(d.save());
    const std::string text = read_text(path);
    EXPECT_NE(text.find("appid = \"\"\n"), std::string::npos);
    EXPECT_NE(text.find("accessibility_prompt_shown = false\n"), std::string::npos);
    EXPECT_NE(text.find("modifiers = []\n"), std::string::npos);
    EXPECT_NE(text.find("key = \"LCmd\"\nmode = \"hold\"\n"), std::string::npos);
    // A save writes values only. The explanations in the template are lost once the program saves
    // over it.
    EXPECT_EQ(text.find('#'), std::string::npos);
    back = Config::load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
}

TEST(ConfigSave, UnknownKeysAreDroppedBySave) {
    IsolatedConfigHome home;
    const auto path = put_config(home,
                                 "# a comment\n[api]\nbackend = \"volcano\"\nfuture_key = 1\n"
                                 "[extra]\nx = \"y\"\n[audio]\nsample_rate = 8000\n");
    // Unknown keys, sections and comments do not make the load fail, but the record has no place
    // for them, so the save below cannot write them back.
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_EQ(c->api.backend, "volcano");
    EXPECT_EQ(c->audio.sample_rate, 8000u);
    ASSERT_TRUE(c->save());
    const std::string text = read_text(path);
    EXPECT_EQ(text.find("future_key"), std::string::npos);
    EXPECT_EQ(text.find("[extra]"), std::string::npos);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    auto again = Config::load();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *c);
}

TEST(ConfigSave, AConfigFileKeptAsALinkStaysALink) {
    IsolatedConfigHome home;
    std::filesystem::create_directories(home.sotto_dir());
    std::filesystem::create_directories(home.root() / "dotfiles");
    write_text(home.root() / "dotfiles/config.toml", "");
    const auto link = home.sotto_dir() / "config.toml";
    std::filesystem::create_symlink(home.root() / "dotfiles/config.toml", link);
    Config c;
    c.api.language = "ja-JP";
    // The save has to reach the file behind the link. Renaming a new file onto the link's own path
    // would turn it into a plain file and leave the one in dotfiles out of date.
    ASSERT_TRUE(c.save());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    auto loaded = Config::load();
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->api.language, "ja-JP");
    EXPECT_NE(read_text(home.root() / "dotfiles/config.toml").find("ja-JP"), std::string::npos);
}

TEST(ConfigSave, ErrorsLeaveTheOldFile) {
    IsolatedConfigHome home;
    const auto path = put_config(home, "[api]\nbackend = \"volcano\"\n");

    // A text that is not UTF-8 cannot become TOML.
    Config bad;
    // The space after \xff ends the escape; a "b" directly behind it would be read as another hex
    // digit.
    bad.replacements = {{"ok", "bad \xff byte"}};
    auto st = bad.save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to serialize config to TOML");
    // The record is refused while it is being turned into text, so the file on disk has not been
    // touched.
    EXPECT_EQ(read_text(path), "[api]\nbackend = \"volcano\"\n");

    // The target cannot be replaced (here: a folder stands in its place).
    std::filesystem::remove(path);
    // The inner folder keeps config.toml from being empty, and its survival is checked below to
    // show that the failed save removed nothing.
    std::filesystem::create_directories(path / "keep");
    st = Config{}.save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to write config file: " + path.string());
    EXPECT_TRUE(std::filesystem::is_directory(path / "keep"));
    EXPECT_EQ(entries_in(home.sotto_dir()), 1u);  // no temporary left behind
}

TEST(ConfigSave, WriteCutShortKeepsTheOldFile) {
    // A write that fails half-way (file size limit, so it works as root too) must
    // leave the previous configuration whole.
    IsolatedConfigHome home;
    Config old;
    old.api.backend = "volcano";
    old.api.appid = "old-app";
    ASSERT_TRUE(old.save());
    const auto path = home.sotto_dir() / "config.toml";
    const std::string before = read_text(path);

    // EXPECT_EXIT runs the statement in a child process, so neither the size limit nor the exit
    // affects the other tests. The child must end with code 3 and print a message that matches the
    // pattern.
    EXPECT_EXIT(sotto::test::exit_after_capped_write(64,
                                                     [] {
                                                         Config big;
                                                         // The 4096 characters push the file well past the
                                                         // cap of 64, so the write breaks off part of the way
                                                         // through.
                                                         big.api.token = std::string(4096, 't');
                                                         return big.save();
                                                     }),
                ::testing::ExitedWithCode(3), "Failed to write config file: .*File too large");

    // The child worked on the same folder, so these checks see what its failed save left behind:
    // the old bytes and no extra file.
    EXPECT_EQ(read_text(path), before);
    EXPECT_EQ(entries_in(home.sotto_dir()), 1u);
    auto back = Config::load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, old);
}

// The exact name "selfhost" is enough by itself. Any other backend, including "SelfHost" with
// capitals, needs both an appid and a token, and a single space counts as filled in.
TEST(ConfigApi, IsApiConfigured) {
    const struct {
        const char* backend;
        const char* appid;
        const char* token;
        bool expected;
    } cases[] = {
        {"selfhost", "", "", true},  {"selfhost", "a", "", true}, {"volcano", "", "", false},
        {"volcano", "a", "", false}, {"volcano", "", "t", false}, {"volcano", "a", "t", true},
        {"volcano", " ", " ", true}, {"SelfHost", "", "", false}, {"SelfHost", "a", "t", true},
        {"", "", "", false},         {"other", "a", "t", true},
    };
    for (const auto& tc : cases) {
        Config c;
        c.api.backend = tc.backend;
        c.api.appid = tc.appid;
        c.api.token = tc.token;
        // Kept empty in all cases: a selfhost backend counts as configured even without an
        // address.
        c.api.selfhost_url = "";
        EXPECT_EQ(c.is_api_configured(), tc.expected) << tc.backend << "/" << tc.appid << "/" << tc.token;
    }
}

// ---- loading an unchanged file again ---------------------------------------------------

namespace sotto {
namespace {

// Truncates and refills the existing file instead of replacing it, so its identity stays the same.
// The stream is flushed and closed on return, so a load that follows sees the whole text.
void write_in_place(const std::filesystem::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// The language codes passed in have five characters each, so the files have equal size and a
// change cannot be noticed by size alone.
std::string with_language(const std::string& language) { return "[api]\nlanguage = \"" + language + "\"\n"; }

// Loads until the file's stamp is old enough to be kept, so the next load may use it.
void load_settled(const std::filesystem::path& path) {
    // The file must already exist, as the stamp is dereferenced. On a timeout the assertion leaves
    // only this helper: the failure is recorded, but the calling test runs on.
    ASSERT_TRUE(
        sotto::test::wait_until([&] { return file_stamp_settled(*file_stamp(path)); }, std::chrono::seconds(10)));
    // Has to come after the wait, since the result of loading a freshly written file may not be
    // kept for reuse.
    ASSERT_TRUE(Config::load());
}

TEST(ConfigLoadAgain, EveryChangeToTheFileIsSeenAtTheNextLoad) {
    sotto::test::IsolatedConfigHome home;
    const auto path = home.sotto_dir() / "config.toml";
    std::filesystem::create_directories(home.sotto_dir());
    write_in_place(path, with_language("zh-CN"));
    load_settled(path);
    ASSERT_EQ(Config::load()->api.language, "zh-CN");

    struct Case {
        std::string name;
        std::function<void()> change;
        std::string expected;  // language after the change
    };
    // The order matters, because each case starts from the file that the one before it left.
    // Deleting comes last, and the load that follows writes the template again.
    const std::vector<Case> cases = {
        {"same size, in place", [&] { write_in_place(path, with_language("en-US")); }, "en-US"},
        {"replaced by rename", [&] { ASSERT_TRUE(write_file_atomic(path, with_language("ja-JP"), "test")); }, "ja-JP"},
        {"saved by the program",
         [&] {
             Config c;
             c.api.language = "ko-KR";
             ASSERT_TRUE(c.save());
         },
         "ko-KR"},
        {"deleted: the template comes back", [&] { std::filesystem::remove(path); }, Config{}.api.language},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load_settled(path);  // the previous content is kept for reuse
        // An assertion that fails inside a change leaves only its lambda, so the comparison below
        // still runs.
        c.change();
        auto loaded = Config::load();
        ASSERT_TRUE(loaded) << loaded.error().full();
        EXPECT_EQ(loaded->api.language, c.expected);
    }
}

TEST(ConfigLoadAgain, QuickSameSizeEditsWithinOneSecondAreAllSeen) {
    sotto::test::IsolatedConfigHome home;
    const auto path = home.sotto_dir() / "config.toml";
    std::filesystem::create_directories(home.sotto_dir());
    write_in_place(path, with_language("xx-00"));
    // Makes sure that a kept result exists before the first edit, so a load that wrongly reused it
    // would return "xx-00".
    load_settled(path);
    // Counting from 10 to 59 keeps the number at two digits, so all 50 files have the same size.
    // Writes this close together can also share a timestamp, so a recent stamp does not prove that
    // the content is unchanged.
    for (int i = 10; i < 60; ++i) {
        const std::string language = "xx-" + std::to_string(i);
        write_in_place(path, with_language(language));
        auto loaded = Config::load();
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->api.language, language);
    }
}

TEST(ConfigLoadAgain, ErrorsAreNeverKept) {
    sotto::test::IsolatedConfigHome home;
    const auto path = home.sotto_dir() / "config.toml";
    std::filesystem::create_directories(home.sotto_dir());
    write_in_place(path, with_language("zh-CN"));
    // Leaves a good result ready for reuse, so the failure expected below shows that load does not
    // fall back on it.
    load_settled(path);

    // Made unreadable (a folder in its place can be read by nobody, root included).
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_FALSE(Config::load());
    // remove deletes a folder only if it is empty, so this also depends on the failed load having
    // put nothing inside.
    std::filesystem::remove(path);
    write_in_place(path, with_language("en-US"));
    ASSERT_TRUE(Config::load());
    EXPECT_EQ(Config::load()->api.language, "en-US");

    // A syntax error, settled: still reported on every load, and gone once fixed.
    write_in_place(path, "[api\n");
    // Without this wait the file would be too recent to be kept in any case, and the two failing
    // loads would say nothing about how errors are treated.
    ASSERT_TRUE(
        sotto::test::wait_until([&] { return file_stamp_settled(*file_stamp(path)); }, std::chrono::seconds(10)));
    EXPECT_FALSE(Config::load());
    EXPECT_FALSE(Config::load());
    write_in_place(path, with_language("en-US"));
    EXPECT_TRUE(Config::load());
}

}  // namespace
}  // namespace sotto
