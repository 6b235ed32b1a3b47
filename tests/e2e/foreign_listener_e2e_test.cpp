// Another user's program listening on the built-in port before Sotto starts (a
// squatter waiting for someone's dictation): Sotto must send it no audio, start no
// server of its own over it, and tell the user who holds the port.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/e2e_desktop.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace sotto::test {
namespace {

TEST(ForeignListener, AListenerOfAnotherUserOnTheBuiltInPortGetsNoAudioAndTheUserIsTold) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    E2eDesktop d;
    ASSERT_TRUE(d.start());
    d.write_config("[api]\nlanguage = \"en-US\"\nlocal_model = \"pocketsphinx\"\n");
    // The squatter, as nobody, in the program's network namespace: it records every
    // connection and every byte it receives.
    const fs::path received = d.dir.path() / "squatter.log";
    const std::string squatter =
        "import socket,sys\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', 8848)); s.listen(8)\n"
        "open(sys.argv[1], 'a').write('listening\\n')\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    open(sys.argv[1], 'a').write('connection\\n')\n"
        "    while True:\n"
        "        b = c.recv(65536)\n"
        "        if not b: break\n"
        "        open(sys.argv[1], 'a').write('bytes %d\\n' % len(b))\n";
    { std::ofstream created(received); }
    fs::permissions(d.dir.path(), fs::perms::all);  // nobody writes its record there
    fs::permissions(received, fs::perms::all);
    BackgroundProcess sotto =
        d.start_sotto_with({kLogTrayStates}, {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               "/usr/bin/python3", "-c", squatter, received.string()}});
    ASSERT_TRUE(wait_until([&] { return read_text(received).find("listening") != std::string::npos; }, 30s))
        << read_text(d.dir.path() / "sotto.err");
    ASSERT_TRUE(d.wait_logged("INFO  sotto] Keyboard hook installed.", 60s)) << d.diagnostics();
    // The squatter may bind after the program's first look; the dictation looks again.
    ASSERT_TRUE(d.hold_chord());
    std::optional<std::string> dialog;
    ASSERT_TRUE(wait_until([&] { return (dialog = d.error_dialog()).has_value(); }, 60s)) << d.diagnostics();
    ASSERT_TRUE(d.release_chord());
    EXPECT_TRUE(d.logged(
        "ERROR sotto::bundled_server] Port 8848 on 127.0.0.1 is held by a program of another user (uid 65534)"))
        << d.diagnostics();
    EXPECT_TRUE(d.logged("WARN  sotto] Dictation not started: 本机端口 8848 已被另一个用户（uid 65534）的程序占用"))
        << d.diagnostics();
    EXPECT_FALSE(d.logged("INFO  sotto::bundled_server] Nothing answers at")) << "no server started over it";
    EXPECT_FALSE(d.logged("INFO  sotto] Recording started"));
    ASSERT_TRUE(d.x.run({"xdotool", "windowactivate", "--sync", dialog->substr(0, dialog->find('\n'))}));
    ASSERT_TRUE(d.x.run({"xdotool", "key", "Return"}));
    ASSERT_TRUE(wait_until([&] { return !d.error_dialog().has_value(); }, 30s));
    EXPECT_EQ(read_text(received), "listening\n") << "the squatter was never contacted";
    EXPECT_EQ(d.typed(), "");
    sotto.stop(15s);
}

}  // namespace
}  // namespace sotto::test
