#pragma once
// The push-to-talk commands a compositor's key binding sends to the running
// program (`sotto --ptt press`), as words on the command line and as the one
// line a command carries over the socket.

#include <optional>
#include <span>
#include <string_view>

namespace sotto::ptt {

enum class PttCommand {
    Press,    // as the chord becoming held
    Release,  // as the chord being let go
    Toggle,   // starts a dictation when none records, stops the one that does
};

// "press", "release", "toggle".
std::string_view command_name(PttCommand command);
// The command a word names (exact, case-sensitive); none for any other text.
std::optional<PttCommand> parse_command(std::string_view word);

// The longest line a command may send, its line feed included; anything longer
// is not a command.
inline constexpr std::size_t kMaxCommandLine = 16;

// The command in one received line: the word, then an optional line feed. Text
// around the word (blanks, a carriage return, a second word) makes it no command.
std::optional<PttCommand> parse_command_line(std::string_view line);

// What the command line (the words after the program's name) asks for.
struct Invocation {
    enum class Kind {
        Run,    // no words: start the program
        Send,   // --ptt <command>
        Help,   // --help or -h
        Usage,  // anything else: the usage on standard error, status 2
    };
    Kind kind = Kind::Run;
    PttCommand command = PttCommand::Toggle;  // with Send
};
Invocation parse_invocation(std::span<const std::string_view> words);

// The usage text, in the users' language, ending with a line feed.
std::string_view usage_text();

}  // namespace sotto::ptt
