/*
 * Shows the Qt settings window and blocks until it is closed. SettingsDialog builds four tabs at
 * fixed coordinates and keeps dependent controls in step with each other, but its buttons do no
 * work: each stores a tag in `clicked` and quits an event loop. create_settings_window owns the
 * tag and the loop, and after each wake-up it takes the tag, performs the action and waits again
 * until the window is no longer visible. Mapping and saving the configuration, and the texts of
 * the other tabs, are left to the toolkit-free functions in form.hpp and pages.hpp.
 */
#include "settings/platform/linux_qt_settings.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QAbstractItemView>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include "common/log.hpp"
#include "config/config.hpp"
#include "settings/deployment.hpp"  // generated
#include "settings/form.hpp"
#include "settings/open_guard.hpp"
#include "settings/pages.hpp"

namespace sotto::settings {

namespace {

LogTarget& logt() {
    static LogTarget target("sotto::settings::platform");
    return target;
}

// The fixed coordinates below assume this size. The tab widget ends at y = 10 + 516 = 526, and the
// button row runs from 536 to 568, leaving 12 pixels under it.
constexpr int kWindowWidth = 560;
constexpr int kWindowHeight = 580;

// What a button press carries to the window's loop.
enum ButtonTag : int {
    // Means that no press is pending; the window's loop goes to sleep only while the tag has this
    // value.
    kNoButton = 0,
    kSave = 1,
    kCancel = 2,
    kOpenConfigFile = 3,
    kGetApiKey = 4,
    kExportHistory = 5,
    kClearHistory = 6,
    kRefreshHistory = 7,
    kRefreshStats = 8,
};

// The length is passed along because a string_view need not end in a null character.
QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A tab page. Its size is the tab widget's to decide, so pages whose controls
// depend on it place them whenever it changes.
class Page final : public QWidget {
public:
    // Empty until a builder sets it. The settings page leaves it empty, since its controls have
    // fixed positions.
    std::function<void(int w, int h)> place;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The widget already has its new size here. The first call also gives a geometry to the
        // buttons that were created with an empty rectangle.
        if (place) place(width(), height());
    }
};

// ---- control builders (frames are x, y, width, height from the page's top left) ----

QLabel* add_label(QWidget* parent, const QRect& frame, std::string_view text) {
    // The parent widget owns the control and deletes it, here and in the builders below, so the
    // raw pointers they return must not be deleted by the caller.
    auto* label = new QLabel(qstr(text), parent);
    label->setGeometry(frame);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QLineEdit* add_text_field(QWidget* parent, const QRect& frame, const std::string& initial) {
    auto* field = new QLineEdit(qstr(initial), parent);
    field->setGeometry(frame);
    // With the cursor at the start, a value longer than the field shows its beginning instead of
    // its end.
    field->setCursorPosition(0);
    // A disabled field shows the window's background, not the text background.
    QPalette palette = field->palette();
    palette.setColor(QPalette::Disabled, QPalette::Base, palette.color(QPalette::Active, QPalette::Window));
    field->setPalette(palette);
    return field;
}

QCheckBox* add_checkbox(QWidget* parent, const QRect& frame, std::string_view title, bool checked) {
    auto* box = new QCheckBox(qstr(title), parent);
    box->setGeometry(frame);
    box->setChecked(checked);
    return box;
}

QPushButton* add_button(QWidget* parent, const QRect& frame, std::string_view title) {
    auto* button = new QPushButton(qstr(title), parent);
    button->setGeometry(frame);
    return button;
}

template <typename Titles>
QComboBox* add_popup(QWidget* parent, const QRect& frame, const Titles& titles, int selected) {
    auto* popup = new QComboBox(parent);
    popup->setGeometry(frame);
    for (const auto& title : titles) popup->addItem(qstr(title));
    // Callers connect their handlers after this returns, so selecting the initial item does not
    // run them.
    popup->setCurrentIndex(selected);
    return popup;
}

// The views point into the item table, which must outlive the result. The tables used here are
// compile-time constants, and add_popup copies each title into a QString.
template <std::size_t N>
std::array<std::string_view, N> titles_of(const std::array<PopupItem, N>& items) {
    std::array<std::string_view, N> titles{};
    for (std::size_t i = 0; i < N; ++i) titles[i] = items[i].title;
    return titles;
}

QPlainTextEdit* add_text_view(QWidget* parent) {
    auto* view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    // Set after setReadOnly, which replaces the interaction flags with its own; in the other order
    // selecting with the keyboard would be lost.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    return view;
}

// Starts `xdg-open argument` without waiting for it or looking at its outcome
// beyond a log line.
void open_with_desktop(const std::string& argument) {
    // The argument goes to the process as one list entry without a shell, so a path with spaces or
    // quotes needs no escaping.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {qstr(argument)}))
        logt()->warn("Failed to start xdg-open for: {}", argument);
}

// ---- the window ----

class SettingsDialog final : public QDialog {
public:
    // `clicked` and `loop` are kept by reference and must outlive the dialog. A null
    // `model_choice` is allowed: the model rows and the polling timer are then left out and model_
    // stays null.
    SettingsDialog(const Config& config, ModelChoice* model_choice, std::atomic<int>& clicked, QEventLoop& loop)
        : clicked_(clicked), loop_(loop), model_choice_(model_choice), selfhost_url_(config.api.selfhost_url) {
        setObjectName(QStringLiteral("sotto_settings"));
        setWindowTitle(QStringLiteral("Sotto 设置"));
        // A title bar with a close button only.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        setFixedSize(kWindowWidth, kWindowHeight);

        tabs_ = new QTabWidget(this);
        tabs_->setObjectName(QStringLiteral("tabs"));
        tabs_->setGeometry(10, 10, 540, 516);

        // Pages are built apart and added in order, so the keyboard's Tab order
        // follows the tabs and, inside each, the reading order of its controls.
        auto* settings = new Page;
        build_settings_tab(settings, config);
        auto* history = new Page;
        build_history_tab(history);
        auto* stats = new Page;
        build_stats_tab(stats);
        auto* about = new Page;
        build_about_tab(about);
        // The pages have no parent until this point; addTab hands each one to the tab widget,
        // which owns it from then on.
        tabs_->addTab(settings, QStringLiteral("设置"));
        tabs_->addTab(history, QStringLiteral("历史"));
        tabs_->addTab(stats, QStringLiteral("统计"));
        tabs_->addTab(about, QStringLiteral("关于"));
        tabs_->setCurrentIndex(0);

        // Save and Cancel are children of the dialog and not of a page, so they stay in view
        // whichever tab is selected.
        QPushButton* save = add_button(this, QRect(350, 536, 90, 32), "保存");
        save->setObjectName(QStringLiteral("save"));
        save->setDefault(true);  // Return saves
        wire(save, kSave);
        QPushButton* cancel = add_button(this, QRect(450, 536, 90, 32), "取消");
        cancel->setObjectName(QStringLiteral("cancel"));
        wire(cancel, kCancel);

        // Selecting the initial backend raised no signal that a handler could see, so the enabled
        // states are set once by hand. This has to follow build_settings_tab, which creates the
        // fields it touches.
        apply_backend_state();
        if (model_choice_ != nullptr) {
            // The model's download and start go on while the window is open.
            refresh_model_status();
            // The timer is a child of the dialog, so polling ends with it. The direct call before
            // it fills the status line at once instead of after the first 500 ms.
            auto* poll = new QTimer(this);
            connect(poll, &QTimer::timeout, this, [this] { refresh_model_status(); });
            poll->start(500);
        }
        reload_history();
        reload_stats();
        backend_->setFocus();
    }

    // Takes a snapshot of the controls for save_form. Disabled controls are read like the others,
    // so switching the backend does not clear the credentials.
    SettingsForm read_form() const {
        SettingsForm form;
        form.appid = utf8(appid_->text());
        form.token = utf8(token_->text());
        form.show_overlay = overlay_->isChecked();
        form.play_sound = sound_->isChecked();
        form.auto_start = autostart_->isChecked();
        form.mute_system_audio = mute_->isChecked();
        form.append_space = append_space_->isChecked();
        // A combo box without a selection reports -1, which becomes 0, the first item, here and
        // for the two other positions.
        form.language_index = std::max(language_->currentIndex(), 0);
        form.backend_index = std::max(backend_->currentIndex(), 0);
        form.modifier = utf8(modifier_->currentText());
        form.key = utf8(key_->currentText());
        form.hotkey_mode_index = std::max(hotkey_mode_->currentIndex(), 0);
        // The stored value is the item's data; its visible text is a title that may carry a check
        // mark. Without a model pop-up the field stays unset, and apply_form then keeps the model
        // the file names.
        if (model_ != nullptr && model_->currentIndex() >= 0) form.local_model = utf8(model_->currentData().toString());
        return form;
    }

    // Both views load the stored history again on each call and replace their whole text, so a
    // refresh also picks up entries recorded while the window is open.
    void reload_history() { history_->setPlainText(qstr(load_history_text())); }
    void reload_stats() { stats_->setPlainText(qstr(load_stats_text())); }

private:
    // A button press only records its tag and wakes the window's loop, which acts on it.
    void wire(QPushButton* button, int tag) {
        connect(button, &QPushButton::clicked, this, [this, tag] {
            // The tag is stored before the loop is told to quit, so the code that wakes up finds
            // it. A second press before the first is handled overwrites it: one press is
            // remembered, not a queue.
            clicked_ = tag;
            loop_.quit();
        });
    }

    void build_settings_tab(QWidget* page, const Config& config) {
        const SettingsForm form = form_from_config(config);

        QLabel* backend_label = add_label(page, QRect(20, 14, 110, 22), "识别后端:");
        backend_ = add_popup(page, QRect(140, 12, 200, 26), titles_of(kBackendItems), form.backend_index);
        backend_->setObjectName(QStringLiteral("backend"));
        backend_label->setBuddy(backend_);
        // The handler uses appid_ and token_, which are still null at this point. That works
        // because nothing changes the selection until the constructor has built them.
        connect(backend_, &QComboBox::currentIndexChanged, this, [this] { apply_backend_state(); });

        // Everything below the backend moves down by the model's rows when they are there.
        int y = 0;
        if (model_choice_ != nullptr) {
            build_model_rows(page, config.api.local_model);
            // The model rows take 54 pixels. App ID then sits at y = 104 instead of 50, and the
            // last pop-up ends at 54 + 392 + 26 = 472 instead of 418. A new row has to fit below
            // that, inside the tab widget's 516 pixels less its tab bar.
            y = 54;
        }

        QLabel* appid_label = add_label(page, QRect(20, y + 50, 110, 22), "App ID:");
        appid_ = add_text_field(page, QRect(140, y + 50, 260, 26), form.appid);
        appid_->setObjectName(QStringLiteral("appid"));
        appid_label->setBuddy(appid_);

        QLabel* token_label = add_label(page, QRect(20, y + 84, 110, 22), "Access Token:");
        token_ = add_text_field(page, QRect(140, y + 84, 260, 26), form.token);
        token_->setObjectName(QStringLiteral("token"));
        // Only the display is masked; text() still returns the real token, which is what read_form
        // saves.
        token_->setEchoMode(QLineEdit::Password);
        token_label->setBuddy(token_);

        QPushButton* open_config = add_button(page, QRect(140, y + 118, 140, 28), "打开配置文件");
        open_config->setObjectName(QStringLiteral("open_config"));
        wire(open_config, kOpenConfigFile);
        QPushButton* get_key = add_button(page, QRect(290, y + 118, 130, 28), "获取 API 密钥 ↗");
        get_key->setObjectName(QStringLiteral("get_api_key"));
        wire(get_key, kGetApiKey);

        overlay_ = add_checkbox(page, QRect(20, y + 162, 300, 26), "显示悬浮录音提示", form.show_overlay);
        overlay_->setObjectName(QStringLiteral("show_overlay"));
        sound_ = add_checkbox(page, QRect(20, y + 192, 300, 26), "录音声音提示", form.play_sound);
        sound_->setObjectName(QStringLiteral("play_sound"));
        autostart_ = add_checkbox(page, QRect(20, y + 222, 300, 26), "登录时启动", form.auto_start);
        autostart_->setObjectName(QStringLiteral("auto_start"));
        mute_ = add_checkbox(page, QRect(20, y + 252, 300, 26), "录音时静音系统音频", form.mute_system_audio);
        mute_->setObjectName(QStringLiteral("mute_system_audio"));
        append_space_ = add_checkbox(page, QRect(20, y + 282, 300, 26), "在识别结果后加空格", form.append_space);
        append_space_->setObjectName(QStringLiteral("append_space"));
        append_space_->setToolTip(QStringLiteral("中文、日文、韩文结尾的文字后不加"));

        QLabel* language_label = add_label(page, QRect(20, y + 322, 110, 22), "识别语言:");
        language_ = add_popup(page, QRect(140, y + 320, 160, 26), titles_of(kLanguageItems), form.language_index);
        language_->setObjectName(QStringLiteral("language"));
        language_label->setBuddy(language_);

        QLabel* hotkey_label = add_label(page, QRect(20, y + 358, 110, 22), "快捷键:");
        // The form holds the chord as titles, so the positions are looked up again from the
        // configuration, with the same functions form_from_config used.
        modifier_ =
            add_popup(page, QRect(140, y + 356, 100, 26), kModifierTitles, modifier_index(config.hotkey.modifiers));
        modifier_->setObjectName(QStringLiteral("modifier"));
        hotkey_label->setBuddy(modifier_);
        QLabel* plus = add_label(page, QRect(245, y + 358, 14, 22), "+");
        plus->setAlignment(Qt::AlignCenter);
        key_ = add_popup(page, QRect(265, y + 356, 120, 26), kKeyTitles, key_index(config.hotkey.key));
        key_->setObjectName(QStringLiteral("key"));

        // Held while speaking, or pressed once to start and once more to stop.
        QLabel* mode_label = add_label(page, QRect(20, y + 394, 110, 22), "按键方式:");
        hotkey_mode_ =
            add_popup(page, QRect(140, y + 392, 200, 26), titles_of(kHotkeyModeItems), form.hotkey_mode_index);
        hotkey_mode_->setObjectName(QStringLiteral("hotkey_mode"));
        hotkey_mode_->setToolTip(QStringLiteral("桌面环境的快捷键绑定也可用 sotto --ptt press|release|toggle"));
        mode_label->setBuddy(hotkey_mode_);

        // The chord and its mode are taken once, when Sotto starts: a change says so.
        restart_hint_ = add_label(page, QRect(350, y + 395, 176, 20), "快捷键在重启 Sotto 后生效");
        restart_hint_->setObjectName(QStringLiteral("hotkey_restart_hint"));
        restart_hint_->setFont(small_font());
        restart_hint_->hide();
        // Recorded once the three pop-ups have their initial selections. The hint compares against
        // these positions, so going from Ctrl to Alt shows it and going back to Ctrl hides it
        // again.
        opened_chord_ = {modifier_->currentIndex(), key_->currentIndex(), hotkey_mode_->currentIndex()};
        for (QComboBox* popup : {modifier_, key_, hotkey_mode_})
            connect(popup, &QComboBox::currentIndexChanged, this, [this] { apply_chord_state(); });
    }

    // "识别模型" with the offered models, and under it a line on how the current one is doing.
    void build_model_rows(QWidget* page, const std::string& configured) {
        QLabel* model_label = add_label(page, QRect(20, 48, 110, 22), "识别模型:");
        model_ = new QComboBox(page);
        model_->setGeometry(QRect(140, 46, 360, 26));
        model_->setObjectName(QStringLiteral("local_model"));
        // A folder or repository of the user's own may be longer than the pop-up:
        // its title is cut short there, in full in the list and the tooltip.
        model_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        model_->setMinimumContentsLength(20);
        model_label->setBuddy(model_);
        // -1 means the configured value has not been met yet. Taking count() before addItem gives
        // the position the new item is about to get: with two items present, the third becomes 2.
        int selected = -1;
        for (const ModelChoiceItem& item : model_choice_->items(configured)) {
            if (item.value == configured) selected = model_->count();
            model_->addItem(qstr(model_item_title(item)), qstr(item.value));
        }
        // The configured value is added when the list lacks it. Otherwise another model would have
        // to be selected, and a save would write that one over the user's setting.
        if (selected < 0) {
            selected = model_->count();
            model_->addItem(qstr(configured), qstr(configured));
        }
        model_->setCurrentIndex(selected);
        // The open list is at least as wide as the pop-up and grows for long titles: a column hint
        // of 500 gives max(360, 524) = 524.
        model_->view()->setMinimumWidth(std::max(model_->width(), model_->view()->sizeHintForColumn(0) + 24));
        const auto show_value = [this] { model_->setToolTip(model_->currentData().toString()); };
        // The selection was made before the handler is connected, so the first tooltip is set by
        // hand.
        show_value();
        connect(model_, &QComboBox::currentIndexChanged, this, show_value);

        model_status_ = add_label(page, QRect(140, 76, 370, 18), "");
        model_status_->setObjectName(QStringLiteral("model_status"));
        model_status_->setFont(small_font());
        model_status_->hide();
    }

    QFont small_font() const {
        // Inside its own initializer the local `font` hides the widget's font() method, hence the
        // explicit `this->`. A base size of 10 points gives 9.
        QFont font = this->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        return font;
    }

    void refresh_model_status() {
        // Needs model_choice_ and model_status_, which exist together; the constructor calls this,
        // and starts the timer for it, only when there is a model choice.
        const QString text = qstr(model_choice_->status_text());
        // An error may run long: the line shows what fits, the tooltip all of it.
        const QString shown =
            QFontMetrics(model_status_->font()).elidedText(text, Qt::ElideRight, model_status_->width());
        // This runs twice a second, so an unchanged line is not set again. The tooltip appears
        // only when the text was cut, and an empty text hides the line.
        if (model_status_->text() != shown) model_status_->setText(shown);
        model_status_->setToolTip(shown == text ? QString() : text);
        model_status_->setVisible(!text.isEmpty());
    }

    void apply_chord_state() {
        restart_hint_->setVisible(
            std::tuple{modifier_->currentIndex(), key_->currentIndex(), hotkey_mode_->currentIndex()} != opened_chord_);
    }

    void build_history_tab(Page* page) {
        history_ = add_text_view(page);
        history_->setObjectName(QStringLiteral("history_view"));
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setPointSize(12);
        history_->setFont(fixed);
        QPushButton* refresh = add_button(page, QRect(), "刷新");
        refresh->setObjectName(QStringLiteral("history_refresh"));
        wire(refresh, kRefreshHistory);
        QPushButton* export_button = add_button(page, QRect(), "导出...");
        export_button->setObjectName(QStringLiteral("history_export"));
        wire(export_button, kExportHistory);
        QPushButton* clear = add_button(page, QRect(), "清空历史");
        clear->setObjectName(QStringLiteral("history_clear"));
        wire(clear, kClearHistory);
        // The buttons and the view are captured by pointer and are children of the page that holds
        // this function, so they live as long as it can be called. For a page height of 480 the
        // view covers y = 10 to 430 and the buttons 436 to 464.
        page->place = [=, view = history_](int w, int h) {
            view->setGeometry(10, 10, w - 20, h - 60);
            refresh->setGeometry(10, h - 44, 80, 28);
            export_button->setGeometry(100, h - 44, 120, 28);
            clear->setGeometry(230, h - 44, 110, 28);
        };
    }

    void build_stats_tab(Page* page) {
        stats_ = add_text_view(page);
        stats_->setObjectName(QStringLiteral("stats_view"));
        QPushButton* refresh = add_button(page, QRect(), "刷新");
        refresh->setObjectName(QStringLiteral("stats_refresh"));
        wire(refresh, kRefreshStats);
        // The same arithmetic as on the history page, with a single button.
        page->place = [=, view = stats_](int w, int h) {
            view->setGeometry(10, 10, w - 20, h - 60);
            refresh->setGeometry(10, h - 44, 80, 28);
        };
    }

    static void build_about_tab(Page* page) {
        auto* label = new QLabel(qstr(about_text(build_id())), page);
        label->setObjectName(QStringLiteral("about"));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setPointSize(13);
        label->setFont(font);
        // The label keeps a height of 160 and is centred vertically: in a page 480 high it starts
        // at (480 - 160) / 2 = 160.
        page->place = [label](int w, int h) { label->setGeometry(20, (h - 160) / 2, w - 40, 160); };
    }

    // The credentials are needed by the Volcano backend only; for the self-hosted
    // one their fields are shown disabled (keeping their text, which is still saved).
    void apply_backend_state() {
        const bool enabled = credential_fields_enabled(backend_->currentIndex());
        // Disabling a field also switches it to the disabled palette colours prepared in
        // add_text_field.
        for (QLineEdit* field : {appid_, token_}) {
            field->setEnabled(enabled);
            field->setReadOnly(!enabled);
        }
        // The model is the bundled server's: shown disabled (keeping its value,
        // still saved) while another server does the recognition.
        if (model_ != nullptr) model_->setEnabled(model_choice_enabled(backend_->currentIndex(), selfhost_url_));
    }

    std::atomic<int>& clicked_;
    QEventLoop& loop_;
    QTabWidget* tabs_ = nullptr;
    QComboBox* backend_ = nullptr;
    QLineEdit* appid_ = nullptr;
    QLineEdit* token_ = nullptr;
    QCheckBox* overlay_ = nullptr;
    QCheckBox* sound_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QCheckBox* mute_ = nullptr;
    QCheckBox* append_space_ = nullptr;
    QComboBox* language_ = nullptr;
    QComboBox* modifier_ = nullptr;
    QComboBox* key_ = nullptr;
    QComboBox* hotkey_mode_ = nullptr;
    QLabel* restart_hint_ = nullptr;
    std::tuple<int, int, int> opened_chord_;  // modifier, key, mode
    ModelChoice* model_choice_;
    std::string selfhost_url_;  // as the file held it at opening
    // This and the status label stay null when the window was opened without a model choice, so
    // code that can run in either case has to check first.
    QComboBox* model_ = nullptr;
    QLabel* model_status_ = nullptr;
    QPlainTextEdit* history_ = nullptr;
    QPlainTextEdit* stats_ = nullptr;
};

void centre_on_screen(QWidget& window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the window is left where the window system puts it.
    if (screen == nullptr) return;
    const QRect area = screen->geometry();
    // The screen's own origin is added because the primary screen need not start at 0. One at x =
    // 1920 and 1920 wide puts the window at 1920 + (1920 - 560) / 2 = 2600.
    window.move(area.x() + (area.width() - kWindowWidth) / 2, area.y() + (area.height() - kWindowHeight) / 2);
}

std::string config_file_argument() {
    Result<std::filesystem::path> path = config_path();
    if (!path) return {};
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing; the path is then used as
    // config_path gave it.
    const std::filesystem::path absolute = std::filesystem::absolute(*path, ec);
    return ec ? path->string() : absolute.string();
}

}  // namespace

void QtSettingsWindow::open() {
    // create_settings_window returns only after the window has closed, so the one-window guard
    // covers the window's whole life.
    open_once([this] { return create_settings_window(); });
}

// Reports an error only when there is no QApplication. Saving, cancelling and closing all end in
// success, because the status tells whether the window could be shown and not what the user did.
Status QtSettingsWindow::create_settings_window() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return Error("No Qt application to show the window in");

    // The file's contents at opening supply the initial values only; a save loads it again.
    const Config config = Config::load().value_or(Config{});

    // Declared before the dialog, as is the loop, so that both are destroyed after it; the dialog
    // and its button handlers hold references to them.
    std::atomic<int> clicked{kNoButton};
    QEventLoop loop;
    SettingsDialog window(config, model_choice_, clicked, loop);
    // Accepting, rejecting and closing the dialog each emit finished. Without this connection a
    // window closed from its title bar would be hidden while exec() went on waiting.
    QObject::connect(&window, &QDialog::finished, &loop, &QEventLoop::quit);
    centre_on_screen(window);
    window.show();
    window.raise();
    window.activateWindow();

    for (;;) {
        // quit() has no effect on a loop that is not running. A press or a close that arrives
        // while an action below runs an event loop of its own would be slept through, so both are
        // checked before waiting.
        if (clicked == kNoButton && window.isVisible()) loop.exec();
        // Closed with the title bar (or Escape): nothing is saved.
        if (!window.isVisible()) break;
        // Reading and clearing the tag in one step, before the action starts, means that a press
        // made during the action is kept for the next round.
        switch (clicked.exchange(kNoButton)) {
            case kSave:
                // A failed save leaves the window open with everything the user entered.
                if (save_form(window.read_form(), autostart_, dialogs_)) {
                    // Every successful save: the program tells whether the model changed.
                    if (model_choice_ != nullptr) model_choice_->apply_saved();
                    // Accepting hides the window, and the next round then leaves at the visibility
                    // check. Cancel takes the same way out through reject().
                    window.accept();
                }
                break;
            case kCancel: window.reject(); break;
            case kOpenConfigFile: open_with_desktop(config_file_argument()); break;
            case kGetApiKey: open_with_desktop(SOTTO_CREDENTIALS_URL); break;
            case kExportHistory: export_history(dialogs_); break;
            case kClearHistory:
                // The statistics are computed from the history too, so both views are reloaded.
                // They show what is stored, so if clearing failed the entries simply appear again.
                clear_history_logged();
                window.reload_history();
                window.reload_stats();
                break;
            case kRefreshHistory: window.reload_history(); break;
            case kRefreshStats: window.reload_stats(); break;
            // Reached with kNoButton when the loop woke without a press and the window is still
            // visible; the next round waits again.
            default: break;
        }
    }
    return {};
}

}  // namespace sotto::settings
