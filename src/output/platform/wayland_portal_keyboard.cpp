#include "output/platform/wayland_portal_keyboard.hpp"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "portal/platform/requests.hpp"
#include "portal/portal.hpp"

namespace sotto::output {

namespace {

using portal::kPortalService;
using portal::kSessionInterface;
using portal::PortalRequests;
using portal::qstr;
using portal::unwrap;

LogTarget& logt() {
    static LogTarget target("sotto::output");
    return target;
}

const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// Device types and persist modes of the RemoteDesktop interface.
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// The first version that can keep a grant (persist_mode, restore_token).
constexpr std::uint32_t kPersistVersion = 2;

// Keysyms (X11 keysymdef.h).
constexpr std::int32_t kControlL = 0xffe3;
constexpr std::int32_t kShiftL = 0xffe1;
constexpr std::int32_t kInsert = 0xff63;
constexpr std::int32_t kLowerV = 0x0076;

// A token is a portal's opaque text (a UUID today): printable, one line, short.
constexpr std::size_t kTokenAtMost = 512;

// The keysyms of a keystroke, modifiers first.
std::vector<std::int32_t> keysyms_of(PasteKeystroke keystroke) {
    switch (keystroke) {
        case PasteKeystroke::ControlV: return {kControlL, kLowerV};
        case PasteKeystroke::ControlShiftV: return {kControlL, kShiftL, kLowerV};
        case PasteKeystroke::ShiftInsert: return {kShiftL, kInsert};
    }
    return {kControlL, kLowerV};
}

bool usable_token(const std::string& token) {
    if (token.empty() || token.size() > kTokenAtMost) return false;
    for (const char c : token) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Creates the missing folders of `dir` with mode 0700 (the token lets a program
// type into the user's windows without asking); 0 or an errno value.
int make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    int err = errno;
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        if (const int e = make_private_dirs(dir.parent_path()); e != 0) return e;
        if (::mkdir(dir.c_str(), 0700) == 0) return 0;
        err = errno;
    }
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err == EEXIST ? ENOTDIR : err;
}

}  // namespace

// Receives the portal's signals; QtDBus delivers them to slots only.
class PortalKeyboardReceiver : public QObject {
    Q_OBJECT
public:
    explicit PortalKeyboardReceiver(PortalKeyboard::Impl& impl) : impl_(impl) {}

public slots:
    void closed(const QDBusMessage& message);

private:
    PortalKeyboard::Impl& impl_;
};

struct PortalKeyboard::Impl {
    Impl(QDBusConnection connection, Options opts) : bus(std::move(connection)), options(std::move(opts)) {}

    QDBusConnection bus;
    const Options options;
    PortalRequests requests{bus, options.answer_bound, "sotto_keyboard"};
    PortalKeyboardReceiver receiver{*this};
    std::unique_ptr<QDBusServiceWatcher> watcher;

    // The open session; send() reads it from other threads.
    mutable std::mutex mutex;
    QString session;  // empty: none
    std::atomic<bool> running{false};
    std::string why_closed;  // set when the desktop or the portal ended the session

    // Whether the last request that failed was refused by the call or failed by
    // the portal (not cancelled by the user, not left unanswered).
    bool last_refused_or_failed = false;

    // One portal request of RemoteDesktop: the results on success.
    // `bound`: how long the answer may take (the user's, for Start).
    Result<QVariantMap> request(const QString& method, QList<QVariant> args, QVariantMap options_arg,
                                std::chrono::milliseconds bound) {
        auto outcome = requests.request(kRemoteDesktop, method, std::move(args), std::move(options_arg), bound);
        last_refused_or_failed = outcome.end == PortalRequests::Outcome::End::Refused ||
                                 (outcome.end == PortalRequests::Outcome::End::Answered &&
                                  portal::portal_response(outcome.code) == portal::PortalResponse::Failed);
        return std::move(outcome).take(fmt::format(
            "The user declined the remote control of the keyboard ({} was cancelled)", method.toStdString()));
    }

    std::string read_token() const {
        if (options.token_file.empty()) return {};
        std::error_code ec;
        if (!std::filesystem::exists(options.token_file, ec)) return {};
        auto text = read_file(options.token_file, "Cannot read the remote-control token");
        if (!text) {
            logt()->warn("{:#}; the desktop will ask again", text.error());
            return {};
        }
        std::string token = *text;
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
            token.pop_back();
        }
        return usable_token(token) ? token : std::string();
    }

    void keep_token(const std::string& token, bool had_one) const {
        if (options.token_file.empty()) return;
        if (!usable_token(token)) {
            // Each token is good for one start; a spent one only makes the desktop ask.
            if (had_one) {
                std::error_code ec;
                std::filesystem::remove(options.token_file, ec);
            }
            return;
        }
        if (const int err = make_private_dirs(options.token_file.parent_path()); err != 0) {
            logt()->warn("{:#}", Error::from_errno("Cannot make the folder of the remote-control token", err));
            return;
        }
        const Status written =
            write_file_atomic(options.token_file, token + "\n", "Cannot keep the remote-control token", 0600);
        if (!written) logt()->warn("{:#}; the desktop will ask again next time", written.error());
    }

    void close_session(const QString& path) {
        if (path.isEmpty()) return;
        bus.disconnect(kPortalService, path, kSessionInterface, QStringLiteral("Closed"), &receiver,
                       SLOT(closed(QDBusMessage)));
        requests.close_session(path);
    }

    // One try: CreateSession, SelectDevices and Start. On success the session is
    // open and the results of Start are returned; on failure, `retry` tells
    // whether asking again without the token may help.
    Result<QVariantMap> attempt(std::uint32_t portal_version, const std::string& token, bool& retry) {
        retry = false;
        const std::string session_token = requests.session_token();
        auto created = request(QStringLiteral("CreateSession"), {},
                               {{QStringLiteral("session_handle_token"), qstr(session_token)}}, options.answer_bound);
        if (!created) return created.take_error();
        const QString handle = qstr(requests.session_path(*created, session_token));
        bus.connect(kPortalService, handle, kSessionInterface, QStringLiteral("Closed"), &receiver,
                    SLOT(closed(QDBusMessage)));

        QVariantMap select{{QStringLiteral("types"), QVariant::fromValue(kKeyboard)}};
        if (portal_version >= kPersistVersion) {
            select.insert(QStringLiteral("persist_mode"), QVariant::fromValue(kPersistUntilRevoked));
            if (!token.empty()) select.insert(QStringLiteral("restore_token"), qstr(token));
        }
        auto selected = request(QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(handle))}, select,
                                options.answer_bound);
        // A desktop that refuses or fails a kept grant may take the request without it.
        const auto worth_retrying = [&] { return !token.empty() && last_refused_or_failed; };
        if (!selected) {
            close_session(handle);
            retry = worth_retrying();
            return selected.take_error();
        }
        // Start is where the desktop asks the user: it waits for the answer.
        auto begun = request(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(handle)), QString()},
                             QVariantMap(), std::max(options.answer_bound, options.user_bound));
        if (!begun) {
            close_session(handle);
            retry = worth_retrying();
            return begun.take_error();
        }
        const std::uint32_t devices = unwrap(begun->value(QStringLiteral("devices"))).toUInt();
        if ((devices & kKeyboard) == 0) {
            close_session(handle);
            return Error(fmt::format("The desktop granted no keyboard to the remote control (devices {})", devices));
        }
        {
            std::lock_guard lock(mutex);
            session = handle;
            why_closed.clear();
        }
        running = true;
        return *begun;
    }

    Status start() {
        if (running) return {};
        if (QCoreApplication::instance() == nullptr) return Error("The RemoteDesktop portal needs a Qt application");
        if (!bus.isConnected()) return Error::with_cause("No session bus", bus.lastError().message().toStdString());
        auto offered = requests.introspect();
        if (!offered) return offered.take_error();
        if (!PortalRequests::offers(*offered, kRemoteDesktop)) {
            return Error(
                "The desktop portal offers no remote control of the keyboard (no "
                "org.freedesktop.portal.RemoteDesktop)");
        }
        const std::uint32_t portal_version = requests.version(kRemoteDesktop);
        const std::string token = portal_version >= kPersistVersion ? read_token() : std::string();

        bool retry = false;
        auto done = attempt(portal_version, token, retry);
        if (!done && retry) {
            // The desktop did not take the kept grant: ask the user anew.
            logt()->info("The desktop did not take the kept remote-control grant ({}); asking anew",
                         done.error().message());
            done = attempt(portal_version, {}, retry);
        }
        if (!done) return done.take_error();

        watcher =
            std::make_unique<QDBusServiceWatcher>(kPortalService, bus, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceUnregistered, &receiver,
                         [this] { lost("The desktop portal left the session bus"); });

        const std::string new_token = unwrap(done->value(QStringLiteral("restore_token"))).toString().toStdString();
        keep_token(new_token, !token.empty());
        if (portal_version >= kPersistVersion) {
            logt()->info("Paste keystroke through the RemoteDesktop portal (version {}): keyboard granted, {}",
                         portal_version,
                         usable_token(new_token) ? "the grant kept for the next start" : "the desktop keeps no grant");
        } else {
            logt()->info(
                "Paste keystroke through the RemoteDesktop portal (version {}): keyboard granted, the desktop asks "
                "again on the next start",
                portal_version);
        }
        return {};
    }

    void lost(const std::string& why) {
        QString path;
        {
            std::lock_guard lock(mutex);
            if (session.isEmpty()) return;
            path = std::exchange(session, QString());
            why_closed = why;
        }
        running = false;
        bus.disconnect(kPortalService, path, kSessionInterface, QStringLiteral("Closed"), &receiver,
                       SLOT(closed(QDBusMessage)));
        // Possibly called from the watcher's own signal.
        if (watcher) watcher.release()->deleteLater();
        logt()->warn("{}: the paste keystroke can no longer be typed", why);
    }

    void stop() {
        QString path;
        {
            std::lock_guard lock(mutex);
            path = std::exchange(session, QString());
            why_closed.clear();
        }
        running = false;
        watcher.reset();
        close_session(path);
    }

    Status send(PasteKeystroke keystroke) const {
        QString path;
        {
            std::lock_guard lock(mutex);
            if (session.isEmpty()) {
                if (!why_closed.empty()) return Error(why_closed);
                return Error("The remote control of the keyboard is not started");
            }
            path = session;
        }
        const std::vector<std::int32_t> keys = keysyms_of(keystroke);
        // Modifiers down, the key down and up, modifiers up in reverse.
        std::vector<std::pair<std::int32_t, std::uint32_t>> events;
        for (const auto key : keys) events.emplace_back(key, 1u);
        events.emplace_back(keys.back(), 0u);
        for (auto it = keys.rbegin() + 1; it != keys.rend(); ++it) events.emplace_back(*it, 0u);

        Status failed;
        for (const auto& [keysym, state] : events) {
            auto done = requests.call(kRemoteDesktop, QStringLiteral("NotifyKeyboardKeysym"),
                                      {QVariant::fromValue(QDBusObjectPath(path)), QVariantMap(),
                                       QVariant::fromValue(keysym), QVariant::fromValue(state)},
                                      "The desktop portal did not take the paste keystroke");
            // Releases are sent all the same, so that no key stays held.
            if (!done && failed) failed = done.take_error();
        }
        if (!failed) {
            std::lock_guard lock(mutex);
            if (!why_closed.empty()) return Error::wrap(why_closed, failed.error());
        }
        return failed;
    }
};

void PortalKeyboardReceiver::closed(const QDBusMessage& message) {
    {
        std::lock_guard lock(impl_.mutex);
        if (message.path() != impl_.session) return;
    }
    impl_.lost("The desktop closed the remote control of the keyboard");
}

// A connection of its own rather than the shared session-bus connection, as for
// the portal's shortcuts: newer portals take the app id only as the first thing a
// connection says to them. Kept for the life of the process.
PortalKeyboard::PortalKeyboard(Options options)
    : impl_(std::make_unique<Impl>(
          QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("sotto_output_portal_keyboard")),
          std::move(options))) {}

PortalKeyboard::PortalKeyboard(const QDBusConnection& bus, Options options)
    : impl_(std::make_unique<Impl>(bus, std::move(options))) {}

PortalKeyboard::~PortalKeyboard() { impl_->stop(); }

Status PortalKeyboard::start() {
    const Status started = impl_->start();
    if (!started) logt()->warn("No paste keystroke through the RemoteDesktop portal: {:#}", started.error());
    return started;
}

bool PortalKeyboard::started() const { return impl_->running; }

Status PortalKeyboard::send(PasteKeystroke keystroke) { return impl_->send(keystroke); }

void PortalKeyboard::stop() { impl_->stop(); }

}  // namespace sotto::output

#include "wayland_portal_keyboard.moc"
