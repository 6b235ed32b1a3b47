#pragma once
// The notification service of the real program: the desktop's notification
// service (org.freedesktop.Notifications) on the session bus.

#include <cstddef>
#include <memory>
#include <string>

#include "notification/notification.hpp"

namespace sotto::notification {

namespace platform {
class DbusNotifications;
}

class DesktopNotifier final : public Notifier {
public:
    DesktopNotifier();
    ~DesktopNotifier() override;
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    void show(const std::string& title, const std::string& message) override;

    // Notifications sent whose answer has not come back yet.
    std::size_t unanswered() const;

private:
    std::unique_ptr<platform::DbusNotifications> platform_;
};

}  // namespace sotto::notification
