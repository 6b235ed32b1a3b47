// The portal's request pattern as both portal clients use it, against the real
// xdg-desktop-portal on a private bus with the RemoteDesktop stand-in backend
// (tests/output/remote_desktop_backend.py) behind it: each way a request can end,
// as the clients are told it.
#include "portal/platform/requests.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portal/portal.hpp"
#include "support/private_bus.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sotto::portal::PortalRequests;
using sotto::portal::qstr;
using sotto::test::PrivateBus;
using sotto::test::TempDir;
using End = PortalRequests::Outcome::End;

const auto kBound = 20s * SOTTO_TEST_SLOWDOWN;
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.sottotest";
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

PrivateBus::Options desktop(const std::filesystem::path& record, std::vector<std::string> backend_args) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(SOTTO_SOURCE_DIR) + "/tests/output/remote_desktop_backend.py",
        "--name",           kBackendName,
        "--record",         record.string()};
    argv.insert(argv.end(), backend_args.begin(), backend_args.end());
    return {.services = {{.argv = argv,
                          .portal_name = kBackendName,
                          .portal_interfaces = {"org.freedesktop.impl.portal.RemoteDesktop"}}},
            .portal = true,
            .bound = kBound};
}

class PortalRequestsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_portal_requests";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);  // for the process
    }
};

// A session is made and selected for the keyboard as the paste keystroke does it,
// where the portal's rules say it will be; then Start ends in each of the ways a
// request can end, each told apart, in bounded time.
TEST_F(PortalRequestsTest, EachWayARequestEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> backend_args;
        bool unknown_session;  // Start for a session the portal does not know
        bool no_mutter;        // the backend passes Start on to a desktop bus without mutter
        std::chrono::milliseconds bound;
        End end;
        std::uint32_t code;   // when answered
        std::string message;  // of take(); empty: the results
        std::string cause;    // within the full text
    };
    // clang-format off
    const Case cases[] = {
        {"granted", {}, false, false, kBound, End::Answered, 0, "", ""},
        {"the user declines", {"--start", "decline"}, false, false, kBound, End::Answered, 1, "declined", ""},
        {"the desktop fails", {}, false, true, kBound, End::Answered, 2,
         "The desktop portal failed Start (response 2)", ""},
        {"the portal refuses a Start for no session of ours", {}, true, false, kBound, End::Refused, 0,
         "The desktop portal refused Start", "org.freedesktop.DBus.Error.AccessDenied: Invalid session"},
        {"the desktop never answers", {"--start", "silent"}, false, false, 2s, End::NoAnswer, 0,
         "The desktop portal did not answer Start within 2 s", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::optional<PrivateBus> desktop_bus;
        std::vector<std::string> backend_args = c.backend_args;
        if (c.no_mutter) {
            desktop_bus.emplace(PrivateBus::Options{.bound = kBound});
            ASSERT_TRUE(desktop_bus->ok()) << desktop_bus->failure();
            backend_args.insert(backend_args.end(), {"--type-with-mutter", desktop_bus->address()});
        }
        PrivateBus bus(desktop(dir.path() / "calls.jsonl", backend_args));
        ASSERT_TRUE(bus.ok()) << bus.failure() << "\n" << bus.logs();
        const QString name = QStringLiteral("portal_requests_client");
        {
            const QDBusConnection client = QDBusConnection::connectToBus(qstr(bus.address()), name);
            ASSERT_TRUE(client.isConnected());
            PortalRequests requests(client, 10s, "sotto_test");

            const std::string token = requests.session_token();
            auto created = requests.request(kRemoteDesktop, QStringLiteral("CreateSession"), {},
                                            {{QStringLiteral("session_handle_token"), qstr(token)}}, kBound);
            ASSERT_EQ(created.end, End::Answered) << created.error->full() << "\n" << bus.logs();
            ASSERT_EQ(created.code, 0u);
            // The portal puts the session where its rules say it will.
            const std::string session = requests.session_path(created.results, token);
            EXPECT_EQ(session, sotto::portal::portal_session_path(client.baseService().toStdString(), token));
            const QVariant handle = QVariant::fromValue(QDBusObjectPath(qstr(session)));

            auto selected = requests.request(kRemoteDesktop, QStringLiteral("SelectDevices"), {handle},
                                             {{QStringLiteral("types"), QVariant::fromValue(1u)}}, kBound);
            ASSERT_EQ(selected.end, End::Answered) << selected.error->full();
            ASSERT_EQ(selected.code, 0u);

            const QVariant start_for =
                c.unknown_session ? QVariant::fromValue(QDBusObjectPath(qstr(session + "_other"))) : handle;
            const auto start = std::chrono::steady_clock::now();
            auto begun = requests.request(kRemoteDesktop, QStringLiteral("Start"), {start_for, QString()}, {}, c.bound);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(begun.end, c.end) << (begun.error ? begun.error->full() : std::string());
            if (c.end == End::Answered) {
                EXPECT_EQ(begun.code, c.code);
            }
            EXPECT_LT(took, c.bound + 10s) << std::chrono::duration<double>(took).count();

            const sotto::Result<QVariantMap> taken = std::move(begun).take("declined");
            if (c.message.empty()) {
                ASSERT_TRUE(taken) << taken.error().full();
                EXPECT_EQ(sotto::portal::unwrap(taken->value(QStringLiteral("devices"))).toUInt(), 1u);
            } else {
                ASSERT_FALSE(taken);
                EXPECT_EQ(taken.error().message(), c.message) << taken.error().full();
                EXPECT_NE(taken.error().full().find(c.cause), std::string::npos) << taken.error().full();
            }

            requests.close_session(qstr(session));
        }
        QDBusConnection::disconnectFromBus(name);
    }
}

}  // namespace
