#pragma once
// Notifications through the freedesktop notification service on the session bus
// (QtDBus). A call is sent and never waited for: the answer, if one comes, is
// picked up by the Qt event loop the main loop pumps. A service that never
// answers therefore costs nothing but a pending call, and once too many are
// pending, further notifications are dropped instead of piling up.
//
// Needs a QCoreApplication; used on the main thread only.

#include <cstddef>
#include <memory>
#include <string>

class QObject;

namespace sotto::notification::platform {

// Pending calls beyond which notifications are dropped.
inline constexpr std::size_t kMaxUnanswered = 8;
// How long QtDBus keeps a call open before it reports no answer.
inline constexpr int kCallTimeoutMs = 30'000;

class DbusNotifications {
public:
    DbusNotifications();
    ~DbusNotifications();
    DbusNotifications(const DbusNotifications&) = delete;
    DbusNotifications& operator=(const DbusNotifications&) = delete;

    void show(const std::string& title, const std::string& message);
    std::size_t unanswered() const { return unanswered_; }

private:
    std::unique_ptr<QObject> calls_;  // parent of the watchers of pending calls
    std::size_t unanswered_ = 0;
    bool dropping_ = false;
};

}  // namespace sotto::notification::platform
