// The settings window opened by the program's main loop from the menu's "settings" event.

#include "main/app.hpp"

// Before any Qt header: Qt's `emit` macro would swallow the fixture's emit().
#include "main/dictation_fixture.hpp"

#include <QCheckBox>

#include "config/config.hpp"
#include "settings/window_fixture.hpp"

namespace sotto::settings::test_window {
namespace {

TEST_F(SettingsWindowTest, OpensFromTheMenuWhileTheMainLoopWaits) {
    ASSERT_TRUE(Config{}.save());
    fakes.state.menu = {"settings", "exit"};
    auto lab = std::make_shared<sotto::test::SessionLab>();
    sotto::test::ScriptedBackends backends(lab);  // no recording is made here
    App app{fakes.platform, fakes.hotkey, fakes.tray, window, fakes.desktop(), fakes.audio, backends};
    Status result;

    run_main([&] { result = run(app); },
             [&] {
                 ASSERT_TRUE(wait_active());
                 EXPECT_EQ(on_main([&] { return fakes.state.passes; }), 1);
                 click("mute_system_audio");
                 EXPECT_TRUE(wait_main([] { return control<QCheckBox>("mute_system_audio")->isChecked(); }));
                 // No main-loop pass runs while the window is open.
                 EXPECT_EQ(on_main([&] { return fakes.state.passes; }), 1);
                 key("Return");
             });

    EXPECT_TRUE(result) << result.error().full();
    EXPECT_EQ(fakes.state.passes, 2);  // the "exit" event came after the window had closed
    EXPECT_TRUE(Config::load().value_or(Config{}).feedback.mute_system_audio);
    EXPECT_NE(std::find(fakes.state.calls.begin(), fakes.state.calls.end(), "autostart:off"), fakes.state.calls.end());
    EXPECT_EQ(lab->started(), 0u);
}

}  // namespace
}  // namespace sotto::settings::test_window
