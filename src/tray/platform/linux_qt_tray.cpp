/*
 * Puts a microphone icon with a menu in the desktop's system tray and turns menu clicks into
 * string ids that the program polls for. create_tray builds the menu, image and icon, then hands
 * them to a returned object that owns them. Clicks travel through a shared queue, which
 * try_recv_menu_event empties one id at a time. The tooltip combines a state set through the
 * returned object and a note set through QtTray, so both sides share one TooltipState. Neither
 * shared object has a lock, so everything here belongs on Qt's main thread.
 */
#include "tray/platform/linux_qt_tray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>

#include "common/log.hpp"
#include "tray/icon.hpp"
#include "tray/tray_model.hpp"

namespace sotto::tray {

namespace {

LogTarget logt("sotto::tray");
LogTarget platform_logt("sotto::tray::platform");

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The menu; each item's activation queues its id.
Result<std::unique_ptr<QMenu>> build_menu(const std::shared_ptr<std::deque<std::string>>& events) {
    auto menu = std::make_unique<QMenu>();
    for (const MenuEntry& entry : kMenu) {
        // An entry with an empty id stands for a separator and never queues anything.
        if (entry.id.empty()) {
            if (menu->addSeparator() == nullptr) {
                return Error::with_cause("Failed to add separator", "QMenu::addSeparator gave no action");
            }
            continue;
        }
        QAction* action = menu->addAction(qstring(entry.title));
        if (action == nullptr) {
            return Error::with_cause(
                entry.id == "settings" ? "Failed to add settings menu item" : "Failed to add exit menu item",
                "QMenu::addAction gave no action");
        }
        // The lambda holds its own reference to the queue and its own copy of the id, so a click
        // stays valid even if the QtTray is gone. With the menu as context object, the connection
        // ends when the menu is destroyed.
        QObject::connect(action, &QAction::triggered, menu.get(),
                         [events, id = std::string(entry.id)] { events->push_back(id); });
    }
    return menu;
}

Result<QIcon> make_icon(const IconImage& rgba) {
    // This QImage only borrows the bytes of rgba, at 32 * 4 = 128 bytes per row; the copy() below
    // gives the pixmap's source its own pixels.
    const QImage image(rgba.data(), kIconSize, kIconSize, kIconSize * 4, QImage::Format_RGBA8888);
    QPixmap pixmap = QPixmap::fromImage(image.copy());
    if (pixmap.isNull() || pixmap.width() != kIconSize || pixmap.height() != kIconSize) {
        return Error::with_cause("Failed to create icon", "Qt could not make a 32x32 pixmap from the RGBA bytes");
    }
    return QIcon(pixmap);
}

std::string_view state_name(TrayState state) {
    switch (state) {
        case TrayState::Idle: return "Idle";
        case TrayState::Recording: return "Recording";
        case TrayState::Recognizing: return "Recognizing";
        case TrayState::Error: return "Error";
    }
    // Reached only by a value outside the enumerators listed above.
    return "?";
}

// Stands for the icon when there is no Qt application to show one in.
class AbsentTrayIcon final : public TrayIcon {
public:
    void update_tray_state(TrayState) override {}
};

}  // namespace

// Joins QtTray and the icon object, which may die in either order. A note set while no icon exists
// is kept and appears once one is created.
struct QtTray::TooltipState {
    TrayState state = TrayState::Idle;
    std::string note;
    QSystemTrayIcon* icon = nullptr;  // the live icon, if any

    void apply() {
        if (icon != nullptr) icon->setToolTip(qstring(shown_tooltip(state, note)));
    }
};

namespace {

class QtTrayIcon final : public TrayIcon {
public:
    QtTrayIcon(std::unique_ptr<QMenu> menu, std::unique_ptr<QSystemTrayIcon> icon,
               std::shared_ptr<QtTray::TooltipState> tooltip)
        : menu_(std::move(menu)), icon_(std::move(icon)), tooltip_(std::move(tooltip)) {
        // Registers the new icon and restarts at Idle, but keeps any note set earlier.
        tooltip_->icon = icon_.get();
        tooltip_->state = TrayState::Idle;
        tooltip_->apply();
    }
    ~QtTrayIcon() override {
        // Cleared first, so that a later set_note on the surviving QtTray only stores its text and
        // does not touch a destroyed icon.
        tooltip_->icon = nullptr;
        icon_->hide();
        icon_.reset();  // before the menu it shows
    }

    void update_tray_state(TrayState state) override {
        tooltip_->state = state;
        tooltip_->apply();
        platform_logt->debug("Tray state: {}", state_name(state));
    }

private:
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::shared_ptr<QtTray::TooltipState> tooltip_;
};

}  // namespace

QtTray::QtTray() : events_(std::make_shared<std::deque<std::string>>()), tooltip_(std::make_shared<TooltipState>()) {}

void QtTray::set_note(const std::string& note) {
    if (tooltip_->note == note) return;
    tooltip_->note = note;
    tooltip_->apply();
    platform_logt->debug("Tray note: {}", note.empty() ? "(none)" : note);
}
QtTray::~QtTray() = default;

Result<std::unique_ptr<TrayIcon>> QtTray::create_tray() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        platform_logt->warn("No Qt application (no display?); running without the tray icon");
        return std::unique_ptr<TrayIcon>(std::make_unique<AbsentTrayIcon>());
    }
    Result<std::unique_ptr<QMenu>> menu = build_menu(events_);
    if (!menu) return menu.take_error();
    Result<QIcon> image = make_icon(create_default_icon());
    if (!image) return image.take_error();

    auto icon = std::make_unique<QSystemTrayIcon>(*image);
    icon->setToolTip(qstring(tooltip(TrayState::Idle)));
    // Qt does not take ownership of the menu here, so it must be kept alive next to the icon.
    // Moving the unique_ptr later leaves the QMenu's address, and thus menu_ptr, unchanged.
    icon->setContextMenu(menu->get());
    // A left click opens the same menu (a right click does already).
    QMenu* menu_ptr = menu->get();
    QObject::connect(icon.get(), &QSystemTrayIcon::activated, menu_ptr,
                     [menu_ptr](QSystemTrayIcon::ActivationReason r) {
                         if (r == QSystemTrayIcon::Trigger) menu_ptr->popup(QCursor::pos());
                     });

    // Without a tray host (a bare window manager, GNOME without its extension)
    // the program still runs: the hotkey works and settings are in the file.
    // Qt embeds the icon as soon as a host takes the tray selection.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        platform_logt->warn(
            "No system tray host is running; the tray icon will appear when one starts "
            "(the hotkey works, settings are in config.toml)");
    }
    icon->show();

    logt->info("System tray icon created");
    return std::unique_ptr<TrayIcon>(std::make_unique<QtTrayIcon>(std::move(*menu), std::move(icon), tooltip_));
}

// Never waits: gives the oldest click first, or nullopt when none is queued.
std::optional<std::string> QtTray::try_recv_menu_event() {
    if (events_->empty()) return std::nullopt;
    std::string id = std::move(events_->front());
    events_->pop_front();
    return id;
}

}  // namespace sotto::tray
