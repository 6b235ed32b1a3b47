#pragma once
// Launch at login.

#include "common/error.hpp"

namespace sotto {

class Autostart {
public:
    virtual ~Autostart() = default;
    // enable() when true, disable() when false.
    virtual Status set_enabled(bool enabled) = 0;
};

}  // namespace sotto
