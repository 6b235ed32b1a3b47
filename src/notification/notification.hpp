#pragma once
// Desktop notifications. Never waits for the notification service.

#include <string>

namespace sotto {

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void show(const std::string& title, const std::string& message) = 0;
};

}  // namespace sotto
