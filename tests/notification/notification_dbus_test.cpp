// Notifications through a private session bus (dbus-daemon) to a stand-in for the
// desktop's notification service.
#include "notification/desktop_notifier.hpp"

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "notification/platform/linux_dbus.hpp"
#include "support/private_bus.hpp"
#include "support/qt_events.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace {

using namespace std::chrono_literals;
using sotto::notification::DesktopNotifier;
using sotto::test::BackgroundProcess;
using sotto::test::LogCapture;
using sotto::test::read_text;
using sotto::test::TempDir;
using sotto::test::wait_until;

constexpr const char* kTitle = "Sotto 语音识别";

std::vector<nlohmann::json> read_records(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Waits for `cond` while pumping the Qt events, as the main loop does.
bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s) {
    return sotto::test::pump_until(cond, timeout);
}

// One private session bus for the whole suite: QtDBus connects to the session bus
// once per process.
class NotificationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new sotto::test::PrivateBus({.export_address = true});
        static int argc = 1;
        static char name[] = "test_notification_dbus";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(bus_->ok()) << bus_->failure() << "\n" << bus_->logs(); }

    // Starts the stand-in service; false when it never took the name.
    bool start_service(bool silent) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(SOTTO_SOURCE_DIR) + "/tests/notification/notification_service.py",
                                         "--record", record_.string()};
        if (silent) argv.push_back("--silent");
        service_ = BackgroundProcess(argv, service_log_.string());
        return wait_until([&] { return read_text(service_log_).find("READY") != std::string::npos; }, 20s);
    }
    std::vector<nlohmann::json> records() const { return read_records(record_); }

    static sotto::test::PrivateBus* bus_;
    static QCoreApplication* app_;  // kept for the life of the process

    TempDir test_dir_;
    std::filesystem::path record_ = test_dir_.path() / "notify.jsonl";
    std::filesystem::path service_log_ = test_dir_.path() / "service.log";
    BackgroundProcess service_;
};

sotto::test::PrivateBus* NotificationTest::bus_ = nullptr;
QCoreApplication* NotificationTest::app_ = nullptr;

TEST_F(NotificationTest, ReachesTheServiceWithTitleAndEscapedBody) {
    ASSERT_TRUE(start_service(false)) << read_text(service_log_);
    LogCapture log;
    sotto::get_logger("sotto::notification::platform")->set_level(spdlog::level::debug);
    const std::string message = "He said \"<b>hi</b>\" & left \\\" here\n第二行";
    DesktopNotifier notifier;
    notifier.show(kTitle, message);
    sotto::get_logger("sotto::notification::platform")->set_level(spdlog::level::info);
    // (the log indents the continuation line)
    EXPECT_TRUE(log.contains("DEBUG sotto::notification::platform] Showing notification: " + std::string(kTitle) +
                             " - He said \"<b>hi</b>\" & left \\\" here\n    第二行"))
        << log.text();

    ASSERT_TRUE(pump_until([&] { return records().size() == 1; })) << read_text(service_log_);
    const nlohmann::json got = records()[0];
    EXPECT_EQ(got["app_name"], "Sotto");
    EXPECT_EQ(got["summary"], kTitle);
    EXPECT_EQ(got["body"], "He said \"&lt;b&gt;hi&lt;/b&gt;\" &amp; left \\\" here 第二行");
    EXPECT_EQ(got["replaces_id"], 0);
    EXPECT_EQ(got["actions"], nlohmann::json::array());
    EXPECT_EQ(got["expire_timeout"], -1);
    // The answer comes back through the event loop.
    EXPECT_TRUE(pump_until([&] { return notifier.unanswered() == 0; }));
}

// A service that takes the call and never answers: show() returns with the call
// still open, the next notification goes out all the same, and once too many are
// open further ones are dropped instead of piling up.
TEST_F(NotificationTest, SilentServiceDoesNotHoldTheCaller) {
    ASSERT_TRUE(start_service(true)) << read_text(service_log_);
    DesktopNotifier notifier;
    notifier.show(kTitle, "first");
    EXPECT_EQ(notifier.unanswered(), 1u);
    ASSERT_TRUE(pump_until([&] { return records().size() == 1; })) << read_text(service_log_);
    notifier.show(kTitle, "second");
    ASSERT_TRUE(pump_until([&] { return records().size() == 2; })) << read_text(service_log_);
    EXPECT_EQ(records()[1]["body"], "second");
    EXPECT_EQ(notifier.unanswered(), 2u);  // neither was answered, neither held us

    LogCapture log;
    const std::size_t max = sotto::notification::platform::kMaxUnanswered;
    for (std::size_t i = 0; i < max + 3; ++i) notifier.show(kTitle, "more " + std::to_string(i));
    EXPECT_EQ(notifier.unanswered(), max);
    EXPECT_TRUE(
        log.contains("WARN  sotto::notification::platform] Notification service is not answering, "
                     "notifications are dropped"))
        << log.text();

    // The service goes away: the bus answers for it and the notifier recovers.
    service_.stop();
    EXPECT_TRUE(pump_until([&] { return notifier.unanswered() == 0; }));
}

// Nobody owns the notification service's name: the bus says so, nothing else happens.
TEST_F(NotificationTest, NoServiceIsHarmless) {
    DesktopNotifier notifier;
    notifier.show(kTitle, "nobody listens");
    EXPECT_TRUE(pump_until([&] { return notifier.unanswered() == 0; }));
}

}  // namespace
