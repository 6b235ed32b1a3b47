// Screenshots of the four tabs (saved as test artefacts under the build folder's
// tests/artifacts), and a check that every text fits its control.

#include <filesystem>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QTabWidget>

#include "config/config.hpp"
#include "history/history.hpp"
#include "listed_models.hpp"
#include "settings/window_fixture.hpp"

namespace sotto::settings::test_window {
namespace {

// Opens the settings window with prepared data, checks the layout on the live widgets and then
// photographs the window with ImageMagick's import. The configuration and history are written
// before the window opens, because it reads them at opening. A picture is taken only after the
// widgets have reached the wanted state: the script changes a control, waits on the main thread,
// repaints and then shoots. The same two sequences run under the light and the dark palette, and a
// suffix keeps their files apart. The pictures are for looking at; the tests themselves check only
// that they exist and are not tiny.
std::filesystem::path artefact(const std::string& name) {
    const auto dir = std::filesystem::path(SOTTO_BINARY_DIR) / "tests" / "artifacts";
    std::filesystem::create_directories(dir);
    return dir / name;
}

// Main thread: the controls of the shown tab and the window's buttons whose text
// does not fit their frame.
std::vector<std::string> clipped_controls() {
    std::vector<std::string> clipped;
    QDialog* w = settings_window();
    // The text only labels the report. What decides is the size the control asks for against the
    // size the layout gave it; one pixel short in either direction counts.
    const auto check = [&](QWidget* c, const QString& text) {
        // Pages of the tabs that are not shown are invisible, so their controls are left to the
        // call made when their own tab is up.
        if (!c->isVisible()) return;
        const QSize need = c->sizeHint();
        if (need.width() > c->width() || need.height() > c->height())
            clipped.push_back(text.toStdString() + " needs " + std::to_string(need.width()) + "x" +
                              std::to_string(need.height()) + ", has " + std::to_string(c->width()) + "x" +
                              std::to_string(c->height()));
    };
    for (QLabel* l : w->findChildren<QLabel*>()) check(l, l->text());
    // Buttons without text are left out, having nothing that could be cut.
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
        if (!b->text().isEmpty()) check(b, b->text());
    for (QComboBox* c : w->findChildren<QComboBox*>()) check(c, c->currentText());
    return clipped;
}

// Main thread: pairs of visible controls of the settings page whose frames meet,
// and controls that reach past the page.
std::vector<std::string> overlapping_controls() {
    std::vector<std::string> found;
    auto* tabs = control<QTabWidget>("tabs");
    QWidget* page = tabs->widget(0);
    std::vector<QWidget*> shown;
    // Direct children only: their geometry is in the page's coordinates and can be compared with
    // the page's rectangle and with each other. A nested child would be measured from its own
    // parent, and would lie inside that parent anyway.
    for (QWidget* c : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (c->isVisible()) shown.push_back(c);
    // Labels and buttons are reported by the text a reader finds in the picture, other controls by
    // their object name.
    const auto name = [](QWidget* c) {
        if (auto* l = qobject_cast<QLabel*>(c)) return l->text().toStdString();
        if (auto* b = qobject_cast<QAbstractButton*>(c)) return b->text().toStdString();
        return c->objectName().toStdString();
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!page->rect().contains(shown[i]->geometry())) found.push_back(name(shown[i]) + " leaves the page");
        // Starting at i + 1 takes each pair once and never a control with itself. Frames that only
        // stand side by side pass, because intersects needs a shared pixel: columns 0 to 9 and 10
        // to 19 do not meet.
        for (std::size_t j = i + 1; j < shown.size(); ++j)
            if (shown[i]->geometry().intersects(shown[j]->geometry()))
                found.push_back(name(shown[i]) + " meets " + name(shown[j]));
    }
    return found;
}

// Must run before the window opens. The cloud backend is set so that the credential fields appear
// enabled and filled. The four entries add up to 3200 + 2800 + 9100 + 900 = 16000 ms, so the
// statistics tab shows 4 recordings and 16s.
void fill_data() {
    Config config;
    config.api.backend = "volcano";
    config.api.appid = "7351928460";
    config.api.token = "secret-access-token";
    config.general.auto_start = true;
    ASSERT_TRUE(config.save());
    ASSERT_TRUE(save_history({{"2026-12-14 09:00:01", "今天下午三点开会，请准时参加。", 3200},
                              {"2026-12-14 09:12:45", "Send the report to the team by Friday.", 2800},
                              {"2026-12-14 10:03:17",
                               "这是一个很长的句子，用来检查文本视图会不会在窗口的宽度处自动换行，"
                               "而不是被截断或者需要水平滚动。",
                               9100},
                              {"2026-12-14 11:30:00", "好的，没问题。", 900}}));
}

// The two picture sequences, shared by the light and dark tests. Both run their script through
// run_with and must close the window with Escape at the end, as run_with returns only after that
// or its time limit.
class SettingsScreenshotTest : public SettingsWindowTest {
protected:
    // Shows each tab in turn, checks its texts fit and saves its screenshot as
    // settings-<name><suffix>.png.
    void shoot_all(const std::string& suffix) {
        run_with([&] {
            ASSERT_TRUE(wait_active());
            const char* names[] = {"settings", "history", "statistics", "about"};
            for (int tab = 0; tab < 4; ++tab) {
                click_tab(tab);
                // Checked after the click on the tab, since only visible controls are measured.
                const auto clipped = on_main(clipped_controls);
                // Empty when the main thread gave no answer in time; without this stop the next
                // line would read an optional that holds nothing.
                ASSERT_TRUE(clipped);
                EXPECT_TRUE(clipped->empty()) << names[tab] << ": " << ::testing::PrintToString(*clipped);
                const auto id = x_window_id();
                ASSERT_TRUE(id);
                const auto png = artefact(std::string("settings-") + names[tab] + suffix + ".png");
                // A picture left by an earlier run would otherwise satisfy the size check below
                // even if import wrote nothing.
                std::filesystem::remove(png);
                // The window with its frame, once the click's redraw has reached the screen.
                on_main([] { return settings_window()->repaint(), true; });
                EXPECT_TRUE(x().run({"import", "-frame", "-window", *id, png.string()}, 30s));
                // file_size throws for a path that does not exist, so a missing picture is counted
                // as 0 bytes and fails the comparison.
                EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0u, 5000u) << png;
            }
            // The default backend: its credential fields disabled.
            click_tab(0);
            // The trailing true gives on_main a value to return; its promise is filled with the
            // result of the call, which a void call does not have.
            on_main([] { return control<QComboBox>("backend")->setCurrentIndex(0), true; });
            const auto id = x_window_id();
            ASSERT_TRUE(id);
            const auto png = artefact("settings-settings-selfhost" + suffix + ".png");
            EXPECT_TRUE(x().run({"import", "-frame", "-window", *id, png.string()}, 30s));
            // Closes without saving, so the backend chosen just above does not reach the file.
            key("Escape");
        });
    }

    // The settings tab with the model pop-up, its status line and the restart hint,
    // then with the pop-up's list open over it, then with the cloud backend chosen:
    // settings-models<suffix>.png, settings-models-open<suffix>.png and
    // settings-models-volcano<suffix>.png.
    void shoot_models(const std::string& suffix) {
        Config config;
        // One of the offered models, so the list keeps its four items; a value outside the list
        // would be added as a fifth.
        config.api.local_model = "openai/whisper-small";
        config.hotkey.key = "RCmd";
        ASSERT_TRUE(config.save());
        // Declared before the window, which holds a pointer to it, so that it is destroyed after
        // the window.
        ListedModels models(fakes.state);
        models.set_status("正在下载 Whisper small：37%（356 MB / 970 MB）");
        QtSettingsWindow with_models(fakes.dialogs, fakes.autostart, &models);
        run_with(with_models, [&] {
            ASSERT_TRUE(wait_active());
            // The label becomes visible only once the window has asked the model choice for its
            // status, so the script waits for it instead of checking once.
            ASSERT_TRUE(wait_main([] {
                auto* status = control<QLabel>("model_status");
                return status != nullptr && status->isVisible();
            }));
            // The second modifier differs from the one shown at opening, which brings up the
            // restart hint waited for below.
            on_main([] { return control<QComboBox>("modifier")->setCurrentIndex(1), true; });
            on_main([] { return control<QComboBox>("hotkey_mode")->setCurrentIndex(1), true; });  // the longer title
            ASSERT_TRUE(wait_main([] { return control<QLabel>("hotkey_restart_hint")->isVisible(); }));
            const auto clipped = on_main(clipped_controls);
            ASSERT_TRUE(clipped);
            EXPECT_TRUE(clipped->empty()) << ::testing::PrintToString(*clipped);
            // Nothing on the page reaches into another control or past the page.
            const auto overlaps = on_main(overlapping_controls);
            ASSERT_TRUE(overlaps);
            EXPECT_TRUE(overlaps->empty()) << ::testing::PrintToString(*overlaps);
            // Fetched once for both pictures of this window; the picture in between is cut from
            // the screen instead.
            const auto id = x_window_id();
            ASSERT_TRUE(id);
            const auto png = artefact("settings-models" + suffix + ".png");
            std::filesystem::remove(png);
            on_main([] { return settings_window()->repaint(), true; });
            EXPECT_TRUE(x().run({"import", "-frame", "-window", *id, png.string()}, 30s));
            EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0u, 5000u) << png;

            click("local_model");
            // The list must be up before its frame is measured, or the area would not cover it.
            ASSERT_TRUE(wait_main([] { return control<QComboBox>("local_model")->view()->isVisible(); }));
            // The list is a window of its own: the screen's part under the window and the list.
            const auto area = on_main([] {
                QDialog* w = settings_window();
                QRect r =
                    w->frameGeometry().united(control<QComboBox>("local_model")->view()->window()->frameGeometry());
                // The geometry form that import expects, size before position: a rectangle of 600
                // by 640 at 100, 50 becomes 600x640+100+50.
                return QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
            });
            ASSERT_TRUE(area);
            const auto open_png = artefact("settings-models-open" + suffix + ".png");
            std::filesystem::remove(open_png);
            // Without +repage the picture would keep the offset of the cut within the whole
            // screen.
            EXPECT_TRUE(x().run({"import", "-window", "root", "-crop", *area, "+repage", open_png.string()}, 30s));
            EXPECT_GT(std::filesystem::exists(open_png) ? std::filesystem::file_size(open_png) : 0u, 5000u);
            key("Escape");
            // The first Escape goes to the open list. Waiting for it to close makes sure that the
            // last Escape reaches the settings window.
            ASSERT_TRUE(wait_main([] { return !control<QComboBox>("local_model")->view()->isVisible(); }));

            // The cloud backend: the model pop-up disabled like the credentials are for ours.
            on_main([] { return control<QComboBox>("backend")->setCurrentIndex(1), true; });
            // The change of backend has been handled once the pop-up is disabled; a picture taken
            // earlier could show the old state.
            ASSERT_TRUE(wait_main([] { return !control<QComboBox>("local_model")->isEnabled(); }));
            const auto volcano_png = artefact("settings-models-volcano" + suffix + ".png");
            std::filesystem::remove(volcano_png);
            on_main([] { return settings_window()->repaint(), true; });
            EXPECT_TRUE(x().run({"import", "-frame", "-window", *id, volcano_png.string()}, 30s));
            EXPECT_GT(std::filesystem::exists(volcano_png) ? std::filesystem::file_size(volcano_png) : 0u, 5000u);
            key("Escape");
        });
    }
};

// Light text on dark surfaces for all states, then dimmer text for disabled controls.
QPalette dark_palette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::Button, QColor(60, 60, 64));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    // setColor without a group sets the colour for all groups, so the disabled colours have to
    // come after the general ones or they would be overwritten.
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    return dark;
}

// Sets the application's palette for one test.
class ScopedPalette {
public:
    // The old palette is stored by the initialiser, before the body replaces it.
    explicit ScopedPalette(const QPalette& palette) : before_(QApplication::palette()) {
        QApplication::setPalette(palette);
    }
    ~ScopedPalette() { QApplication::setPalette(before_); }
    // A copy would restore the old palette when it ends, while the first object is still in use.
    ScopedPalette(const ScopedPalette&) = delete;
    ScopedPalette& operator=(const ScopedPalette&) = delete;

private:
    QPalette before_;
};

TEST_F(SettingsScreenshotTest, FourTabsLightTheme) {
    fill_data();
    shoot_all("");
}

TEST_F(SettingsScreenshotTest, FourTabsDarkTheme) {
    fill_data();
    // A dark desktop palette, as a dark theme hands it to Qt.
    const ScopedPalette dark(dark_palette());
    // The palette object lives to the end of the test, so it covers the whole time the window is
    // open. The suffix gives settings-history-dark.png beside the light settings-history.png.
    shoot_all("-dark");
}

// No fill_data here or in the dark test below: shoot_models writes its own configuration.
TEST_F(SettingsScreenshotTest, ModelsAndRestartHintLightTheme) { shoot_models(""); }

TEST_F(SettingsScreenshotTest, ModelsAndRestartHintDarkTheme) {
    const ScopedPalette dark(dark_palette());
    shoot_models("-dark");
}

}  // namespace
}  // namespace sotto::settings::test_window
