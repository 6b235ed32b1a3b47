// The desktop fixture itself: every helper it starts is in place when it says so,
// and gone with it.

#include "support/x_display.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace sotto::test {
namespace {

TEST(XDisplay, StartsXvfbWithTrayHostCompositorAndWindowManagerAndStopsThem) {
    std::string name;
    {
        XDisplay x;
        ASSERT_TRUE(x.ok()) << x.failure();
        name = x.name();
        EXPECT_EQ(std::getenv("DISPLAY"), name);
        EXPECT_TRUE(x.start_window_manager());
        EXPECT_TRUE(x.start_tray_host());
        EXPECT_TRUE(x.start_compositor());
        x.stop_compositor();
        EXPECT_FALSE(x.selection_owned("_NET_WM_CM_S0"));
        EXPECT_TRUE(x.selection_owned("_NET_SYSTEM_TRAY_S0"));
        TempDir dir;
        const auto png = dir.path() / "screen.png";
        EXPECT_TRUE(x.screenshot(png.string()));
        EXPECT_GT(std::filesystem::file_size(png), 0u);
        const auto out = x.run({"xdpyinfo"});
        ASSERT_TRUE(out.has_value());
        EXPECT_NE(out->find("XInputExtension"), std::string::npos);
        EXPECT_NE(out->find("XTEST"), std::string::npos);
    }
    // The server went with the object: its socket is gone.
    const auto socket = std::filesystem::path("/tmp/.X11-unix") / ("X" + name.substr(1));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(socket); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace sotto::test
