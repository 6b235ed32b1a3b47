/*
 * Writes a configuration for a session bus, runs dbus-daemon on it and then brings up the
 * requested services and the desktop portal as child processes. The constructor does all of this
 * in order: socket, exported address, services, portal. Each step waits until the one before is
 * usable, and the first failure leaves its reason in failure_ and skips the rest. Children reach
 * the bus through the address passed in their environment, and the configuration, logs and portal
 * files share one folder.
 */
#include "support/private_bus.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>

namespace sotto::test {

namespace {

constexpr const char* kDesktop = "sottotest";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

// An empty prefix leaves argv as it is, so callers needn't check whether run_as is set.
std::vector<std::string> prefixed(const std::vector<std::string>& prefix, const std::vector<std::string>& argv) {
    std::vector<std::string> out = prefix;
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Whole seconds for gdbus, rounded down but at least 1: 2500 ms gives "2", 300 ms gives "1".
std::string seconds(std::chrono::milliseconds bound) {
    return std::to_string(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
}

}  // namespace

PrivateBus::PrivateBus(Options options) : options_(std::move(options)) {
    if (options_.dir.empty()) {
        own_dir_.emplace();
        dir_ = own_dir_->path();
    } else {
        dir_ = options_.dir;
    }
    const auto socket = dir_ / "bus.sock";
    address_ = "unix:path=" + socket.string();
    // Created before the daemon starts, since the configuration names it.
    std::filesystem::create_directories(dir_ / "services");
    // No <servicedir> but an empty one of our own: nothing is started on demand.
    // The policy lets every connection own and reach every name, as on a desktop.
    write_text(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" +
                   address_ + "</listen>\n<servicedir>" + (dir_ / "services").string() +
                   "</servicedir>\n"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    ::chmod((dir_ / "bus.conf").c_str(), 0644);
    bus_ = ChildProcess(
        prefixed(options_.run_as, {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork"}),
        {.own_group = true, .log = dir_ / "bus.log"});
    if (!bus_.started()) {
        failure_ = "dbus-daemon did not start: " + bus_.start_error();
        return;
    }
    // A started process isn't listening yet; clients can connect only once the socket is there.
    if (!wait_until([&] { return std::filesystem::exists(socket); }, options_.bound)) {
        failure_ = "dbus-daemon made no socket";
        return;
    }
    if (options_.export_address) env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    for (const auto& service : options_.services) {
        if (!start_service(service)) return;
    }
    // The result can be dropped because start_portal() records its reason in failure_, which ok()
    // reads.
    if (options_.portal) start_portal();
}

// Clients go before the bus they talk to. The members are destroyed after this body, so a temp
// folder of our own outlasts every process using it.
PrivateBus::~PrivateBus() {
    portal_.stop();
    stop_services();
    bus_.stop();
}

bool PrivateBus::start_service(const BusService& service) {
    // No log file here: wait_for_line() and logs() need the output kept in memory.
    ChildProcess child(prefixed(options_.run_as, service.argv),
                       {.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}}, .own_group = true});
    if (!child.started()) {
        failure_ = service.argv.front() + " did not start: " + child.start_error();
        return false;
    }
    const bool ready = child.wait_for_line(service.ready_line, options_.bound).has_value();
    // Kept even when not ready, so that logs() can show its output and stop_services() ends it.
    services_.push_back(std::move(child));
    if (!ready) {
        // Names the last argument, which tells services apart when several run under the same
        // interpreter.
        failure_ = service.argv.back() + " did not print " + service.ready_line;
        return false;
    }
    if (!service.portal_name.empty()) {
        std::string interfaces;
        // Each entry ends in a semicolon: two interfaces a and b become "a;b;".
        for (const auto& i : service.portal_interfaces) interfaces += i + ";";
        write_text(
            dir_ / "data/xdg-desktop-portal/portals" / (std::string(kDesktop) + ".portal"),
            "[portal]\nDBusName=" + service.portal_name + "\nInterfaces=" + interfaces + "\nUseIn=" + kDesktop + "\n");
        write_text(dir_ / "data/xdg-desktop-portal" / (std::string(kDesktop) + "-portals.conf"),
                   std::string("[preferred]\ndefault=") + kDesktop + "\n");
    }
    return true;
}

bool PrivateBus::wait_for_name(const std::string& name) {
    // gdbus waits for the name itself, bounded; as the bus's user, whom the bus admits.
    const ProcessResult waited = run_process(
        prefixed(options_.run_as, {"gdbus", "wait", "--session", "--timeout", seconds(options_.bound), name}),
        options_.bound + std::chrono::seconds(5), {.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}}});
    return waited.exit_code == 0;
}

bool PrivateBus::start_portal() {
    const std::string data = (dir_ / "data").string();
    portal_ = ChildProcess(prefixed(options_.run_as, {"/usr/libexec/xdg-desktop-portal", "--verbose"}),
                           {.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                    {"XDG_CURRENT_DESKTOP", kDesktop},
                                    {"XDG_DESKTOP_PORTAL_DIR", data + "/xdg-desktop-portal/portals"},
                                    {"XDG_DATA_DIRS", data + ":/usr/share"},
                                    {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                    {"XDG_DATA_HOME", (dir_ / "data-home").string()}},
                            .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                            .own_group = true,
                            .log = dir_ / "portal.log"});
    if (!portal_.started()) {
        failure_ = "xdg-desktop-portal did not start: " + portal_.start_error();
        return false;
    }
    // Running isn't enough: callers can reach the portal only once it owns its name on the bus.
    if (!wait_for_name(kPortalName)) {
        failure_ = "xdg-desktop-portal did not take its name";
        return false;
    }
    return true;
}

void PrivateBus::stop_portal() { portal_.stop(); }

void PrivateBus::stop_services() {
    while (!services_.empty()) {
        services_.back().stop();
        services_.pop_back();
    }
}

std::string PrivateBus::logs() const {
    std::string out = "bus: " + read_text(dir_ / "bus.log") + "\nportal: " + read_text(dir_ / "portal.log");
    // Covers only services still held; after stop_services() their output is gone from here.
    for (const auto& s : services_) out += "\nservice: " + s.out() + s.err();
    return out;
}

}  // namespace sotto::test
