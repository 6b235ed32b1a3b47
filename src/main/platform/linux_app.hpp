#pragma once
// The Linux program's services: the platform module of every desktop part.

#include <memory>

#include "main/app.hpp"

namespace sotto::platform {

class LinuxServices {
public:
    LinuxServices();
    ~LinuxServices();
    LinuxServices(const LinuxServices&) = delete;
    LinuxServices& operator=(const LinuxServices&) = delete;

    // The App over these services; valid while this object lives.
    App app();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sotto::platform
