/*
 * Forwards each call to the D-Bus notifier held in `platform_`. The destructor is defined here
 * because unique_ptr needs the complete type, which the header merely forward-declares.
 */
#include "notification/desktop_notifier.hpp"

#include "notification/platform/linux_dbus.hpp"

namespace sotto::notification {

DesktopNotifier::DesktopNotifier() : platform_(std::make_unique<platform::DbusNotifications>()) {}
DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(const std::string& title, const std::string& message) { platform_->show(title, message); }

std::size_t DesktopNotifier::unanswered() const { return platform_->unanswered(); }

}  // namespace sotto::notification
