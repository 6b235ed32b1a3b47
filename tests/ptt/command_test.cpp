// The command words on the program's command line and on the socket.

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ptt/ptt.hpp"

namespace sotto::ptt {
namespace {

TEST(PttCommand, CommandLines) {
    using Kind = Invocation::Kind;
    const struct {
        std::vector<std::string_view> words;
        Kind kind;
        // Rows that send nothing leave this default in place; the loop compares the command only
        // for Send, so it says nothing about the other kinds.
        PttCommand command = PttCommand::Toggle;
    } cases[] = {
        {{}, Kind::Run},
        {{"--ptt", "press"}, Kind::Send, PttCommand::Press},
        {{"--ptt", "release"}, Kind::Send, PttCommand::Release},
        {{"--ptt", "toggle"}, Kind::Send, PttCommand::Toggle},
        {{"--ptt=release"}, Kind::Send, PttCommand::Release},
        {{"--help"}, Kind::Help},
        {{"-h"}, Kind::Help},
        {{"--ptt"}, Kind::Usage},
        {{"--ptt", ""}, Kind::Usage},
        {{"--ptt", "Press"}, Kind::Usage},
        {{"--ptt", "press", "release"}, Kind::Usage},
        {{"--ptt", "press", "--help"}, Kind::Usage},
        {{"press"}, Kind::Usage},
        {{"--ptt="}, Kind::Usage},
        {{"--toggle"}, Kind::Usage},
        {{"--help", "--ptt"}, Kind::Usage},
    };
    for (const auto& tc : cases) {
        std::string shown;
        for (const auto w : tc.words) shown += std::string(w) + " ";
        const Invocation got = parse_invocation(tc.words);
        EXPECT_EQ(got.kind, tc.kind) << shown;
        if (tc.kind == Kind::Send) {
            EXPECT_EQ(got.command, tc.command) << shown;
        }
    }
}

// The whole input must be one lower-case word with at most one newline after it: blanks, a
// carriage return or a second command void it. The row with the NUL gives its length, 5 letters +
// NUL + newline = 7, because a view made from the bare literal would end at the NUL and read as a
// plain "press".
TEST(PttCommand, LinesOnTheSocket) {
    const struct {
        std::string_view line;
        std::optional<PttCommand> command;
    } cases[] = {
        {"press\n", PttCommand::Press},
        {"release\n", PttCommand::Release},
        {"toggle\n", PttCommand::Toggle},
        {"toggle", PttCommand::Toggle},  // the sender ended its stream instead
        {"press\r\n", std::nullopt},
        {" press\n", std::nullopt},
        {"press \n", std::nullopt},
        {"press\n\n", std::nullopt},
        {"press\nrelease\n", std::nullopt},
        {"PRESS\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {std::string_view("press\0\n", 7), std::nullopt},
        {"toggletoggletoggle\n", std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(parse_command_line(tc.line), tc.command) << '"' << tc.line << '"';
    }
    // Each name must parse back to its own command, so the sending and the reading side agree on
    // the words. The added 1 is the newline: "release" needs 7 + 1 = 8 bytes, and a smaller limit
    // would shut out a valid command.
    for (const PttCommand c : {PttCommand::Press, PttCommand::Release, PttCommand::Toggle}) {
        EXPECT_EQ(parse_command(command_name(c)), c);
        EXPECT_LE(command_name(c).size() + 1, kMaxCommandLine);
    }
}

}  // namespace
}  // namespace sotto::ptt
