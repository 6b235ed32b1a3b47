#pragma once
// A private D-Bus session bus for one test: a dbus-daemon on which nothing is
// started on demand (a missing service stays missing, and nothing of the
// machine's joins in), with the test's stand-in services on it and, if asked,
// the real xdg-desktop-portal in front of a stand-in desktop backend.
//
//   PrivateBus bus({.services = {{.argv = {"/usr/bin/python3", backend_script, ...},
//                                 .portal_name = "org.freedesktop.impl.portal.desktop.sottotest",
//                                 .portal_interfaces = {"org.freedesktop.impl.portal.RemoteDesktop"}}},
//                   .portal = true});
//   ASSERT_TRUE(bus.ok()) << bus.failure() << bus.logs();
//   ... DBUS_SESSION_BUS_ADDRESS=bus.address() for the program under test
//
// Each service is started with the bus in DBUS_SESSION_BUS_ADDRESS and is ready
// once a line of its standard output starts with its ready line. A service that
// is a portal backend gets a *.portal file naming its interfaces for the desktop
// "sottotest", which the portal is told it runs in (1.16 reads the files from
// XDG_DESKTOP_PORTAL_DIR, later ones from XDG_DATA_DIRS with a portals.conf).
// Everything is stopped (bounded) with the object, the portal first.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

struct BusService {
    std::vector<std::string> argv;
    std::string ready_line = "READY";
    // For a portal backend: the name it owns and the impl interfaces it serves.
    std::string portal_name{};
    std::vector<std::string> portal_interfaces{};
};

class PrivateBus {
public:
    struct Options {
        // Where the socket, the configuration and the logs go; a temp folder of
        // its own when empty. Must be open to the run_as user.
        std::filesystem::path dir{};
        // A prefix for every program started here (to run them as another user).
        std::vector<std::string> run_as{};
        // Started in order, each waited for, before the portal.
        std::vector<BusService> services{};
        // The real xdg-desktop-portal, once the services are ready.
        bool portal = false;
        // DBUS_SESSION_BUS_ADDRESS of this process points at the bus while alive.
        bool export_address = false;
        // How long each start may take.
        std::chrono::milliseconds bound = std::chrono::seconds(20);
    };

    explicit PrivateBus(Options options);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The bus's, the portal's and each service's output so far.
    std::string logs() const;

    // Starts another service (after the construction); false when it did not
    // become ready within the bound (failure() says why).
    bool start_service(const BusService& service);
    // Stops the portal (the desktop's portal going away).
    void stop_portal();
    // Stops every service, newest first.
    void stop_services();

private:
    bool wait_for_name(const std::string& name);
    bool start_portal();

    Options options_;
    std::optional<TempDir> own_dir_;
    std::filesystem::path dir_;
    std::string address_;
    std::string failure_;
    ChildProcess bus_;
    std::vector<ChildProcess> services_;
    ChildProcess portal_;
    std::optional<ScopedEnv> env_;
};

}  // namespace sotto::test
