/*
 * Sends each notification as an asynchronous D-Bus call and counts the calls still open. `show`
 * raises the count; the finished signal of a call's watcher, delivered by the Qt event loop,
 * lowers it again. At the limit further notifications are dropped until an answer or a time-out
 * frees a slot.
 */
#include "notification/platform/linux_dbus.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "common/log.hpp"
#include "notification/notification_text.hpp"

namespace sotto::notification::platform {

namespace {

LogTarget logt("sotto::notification::platform");

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

DbusNotifications::DbusNotifications() : calls_(std::make_unique<QObject>()) {}

DbusNotifications::~DbusNotifications() = default;

void DbusNotifications::show(const std::string& title, const std::string& message) {
    logt->debug("Showing notification: {} - {}", title, message);
    // With eight calls open the ninth notification is dropped. `dropping_` keeps the warning to
    // one until the count is back at zero.
    if (unanswered_ >= kMaxUnanswered) {
        if (!dropping_) logt->warn("Notification service is not answering, notifications are dropped");
        dropping_ = true;
        return;
    }
    if (QCoreApplication::instance() == nullptr) {
        // QtDBus delivers answers through the application's event loop.
        logt->debug("No Qt application yet, notification not shown");
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logt->debug("No session bus, notification not shown: {}", bus.lastError().message().toStdString());
        return;
    }

    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The 0 replaces no earlier notification, and the -1 leaves the display time to the service.
    call << QString("Sotto") << 0u << QString() << QString::fromStdString(title)
         << QString::fromStdString(notification_body(message)) << QStringList() << QVariantMap() << -1;
    // asyncCall only queues the message; QDBusInterface would introspect the
    // service first and block on one that does not answer.
    QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
    ++unanswered_;
    // `calls_` is both the watcher's parent and the context of the connection: destroying the
    // notifier deletes the open watchers, so no callback reaches a dead `this`.
    auto* watcher = new QDBusPendingCallWatcher(pending, calls_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, calls_.get(), [this](QDBusPendingCallWatcher* w) {
        if (w->isError()) logt->debug("Notification not shown: {}", w->error().message().toStdString());
        --unanswered_;
        if (unanswered_ == 0) dropping_ = false;
        // Not a plain delete: the watcher is still emitting the signal this lambda runs in.
        w->deleteLater();
    });
}

}  // namespace sotto::notification::platform
