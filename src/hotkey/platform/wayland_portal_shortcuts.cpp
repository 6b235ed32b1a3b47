#include "hotkey/platform/wayland_portal_shortcuts.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "hotkey/portal_chord.hpp"

namespace sotto::hotkey::portal_types {

// One entry of a(sa{sv}): a shortcut's id and its properties.
struct Shortcut {
    QString id;
    QVariantMap info;
};

inline QDBusArgument& operator<<(QDBusArgument& arg, const Shortcut& s) {
    arg.beginStructure();
    arg << s.id << s.info;
    arg.endStructure();
    return arg;
}

inline const QDBusArgument& operator>>(const QDBusArgument& arg, Shortcut& s) {
    arg.beginStructure();
    arg >> s.id >> s.info;
    arg.endStructure();
    return arg;
}

}  // namespace sotto::hotkey::portal_types

Q_DECLARE_METATYPE(sotto::hotkey::portal_types::Shortcut)

namespace sotto::hotkey {

namespace {

using ShortcutList = QList<portal_types::Shortcut>;

void register_types() {
    static const bool done = [] {
        qDBusRegisterMetaType<portal_types::Shortcut>();
        qDBusRegisterMetaType<ShortcutList>();
        return true;
    }();
    (void)done;
}

LogTarget& logt() {
    static LogTarget target("sotto::hotkey::platform");
    return target;
}

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");

QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string dbus_error_text(const QDBusMessage& reply) {
    return reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString();
}

std::string seconds_text(std::chrono::milliseconds bound) {
    return fmt::format("{:g} s", static_cast<double>(bound.count()) / 1000.0);
}

// A value as it came out of an a{sv}: nested variants unwrapped.
QVariant unwrap(QVariant v) {
    while (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>()) {
        v = v.value<QDBusVariant>().variant();
    }
    return v;
}

QVariantMap as_map(const QVariant& v) { return qdbus_cast<QVariantMap>(unwrap(v)); }

std::string as_path_text(const QVariant& v) {
    const QVariant u = unwrap(v);
    if (u.metaType() == QMetaType::fromType<QDBusObjectPath>()) return u.value<QDBusObjectPath>().path().toStdString();
    return u.toString().toStdString();  // portals before 1.17 send the session handle as a string
}

struct BoundShortcut {
    std::string id;
    std::string trigger_description;
};

// The "shortcuts" result: a(sa{sv}).
std::vector<BoundShortcut> shortcuts_of(const QVariantMap& results) {
    std::vector<BoundShortcut> out;
    const QVariant v = unwrap(results.value(QStringLiteral("shortcuts")));
    if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return out;
    const auto arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != QStringLiteral("a(sa{sv})")) return out;
    for (const auto& s : qdbus_cast<ShortcutList>(arg)) {
        out.push_back(
            {s.id.toStdString(), unwrap(s.info.value(QStringLiteral("trigger_description"))).toString().toStdString()});
    }
    return out;
}

const BoundShortcut* find_ours(const std::vector<BoundShortcut>& shortcuts) {
    for (const auto& s : shortcuts) {
        if (s.id == kPortalShortcutId) return &s;
    }
    return nullptr;
}

}  // namespace

// Receives the portal's signals; QtDBus delivers them to slots only.
class PortalReceiver : public QObject {
    Q_OBJECT
public:
    explicit PortalReceiver(PortalShortcutsHotkey::Impl& impl) : impl_(impl) {}

public slots:
    void response(const QDBusMessage& message);
    void activated(const QDBusMessage& message);
    void deactivated(const QDBusMessage& message);
    void closed(const QDBusMessage& message);

private:
    PortalShortcutsHotkey::Impl& impl_;
};

struct PortalShortcutsHotkey::Impl {
    Impl(QDBusConnection connection, Options opts) : bus(std::move(connection)), options(opts) { register_types(); }

    QDBusConnection bus;
    Options options;
    PortalReceiver receiver{*this};
    std::unique_ptr<QDBusServiceWatcher> watcher;
    PortalChord chord;
    void (*callback)(bool) = nullptr;
    std::string trigger_description;
    unsigned next_token = 0;
    std::uint64_t signals_seen = 0;

    // The request install() waits for.
    struct Pending {
        QString path;
        bool answered = false;
        std::uint32_t code = 2;
        QVariantMap results;
    };
    Pending* pending = nullptr;
    QEventLoop* waiting = nullptr;

    void report(std::optional<bool> pressed) const {
        if (pressed && callback != nullptr) callback(*pressed);
    }

    Result<QDBusMessage> call(const QString& interface, const QString& method, const QList<QVariant>& args,
                              const std::string& what) {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, interface, method);
        message.setArguments(args);
        const QDBusMessage reply = bus.call(message, QDBus::Block, static_cast<int>(options.answer_bound.count()));
        if (reply.type() != QDBusMessage::ReplyMessage) return Error::with_cause(what, dbus_error_text(reply));
        return reply;
    }

    // One portal request: the call, then its Response signal on the request
    // object, bounded. The results on success.
    Result<QVariantMap> request(const QString& method, QList<QVariant> args, QVariantMap options_arg) {
        const std::string token = fmt::format("sotto_{}", ++next_token);
        options_arg.insert(QStringLiteral("handle_token"), qstr(token));
        args.push_back(options_arg);

        Pending answer;
        answer.path = qstr(portal_request_path(bus.baseService().toStdString(), token));
        // Listening before the call: the portal may answer before the call returns.
        bus.connect(kService, answer.path, kRequest, QStringLiteral("Response"), &receiver,
                    SLOT(response(QDBusMessage)));
        pending = &answer;
        QElapsedTimer clock;
        clock.start();
        auto finish = [&] {
            pending = nullptr;
            bus.disconnect(kService, answer.path, kRequest, QStringLiteral("Response"), &receiver,
                           SLOT(response(QDBusMessage)));
        };

        auto reply = call(kShortcuts, method, args, fmt::format("The desktop portal refused {}", method.toStdString()));
        if (!reply) {
            finish();
            return reply.take_error();
        }
        const QString handle = reply->arguments().value(0).value<QDBusObjectPath>().path();
        if (!handle.isEmpty() && handle != answer.path && !answer.answered) {
            // A portal that picked its own path: listen there instead.
            finish();
            answer.path = handle;
            bus.connect(kService, answer.path, kRequest, QStringLiteral("Response"), &receiver,
                        SLOT(response(QDBusMessage)));
            pending = &answer;
        }
        const auto left = options.answer_bound.count() - clock.elapsed();
        if (!answer.answered && left > 0) {
            QEventLoop loop;
            QTimer::singleShot(static_cast<int>(left), &loop, &QEventLoop::quit);
            waiting = &loop;
            loop.exec();
            waiting = nullptr;
        }
        finish();
        if (!answer.answered) {
            // Withdrawn, so that a late answer opens nothing.
            bus.send(QDBusMessage::createMethodCall(kService, answer.path, kRequest, QStringLiteral("Close")));
            return Error(fmt::format("The desktop portal did not answer {} within {}", method.toStdString(),
                                     seconds_text(options.answer_bound)));
        }
        switch (portal_response(answer.code)) {
            case PortalResponse::Success: return answer.results;
            case PortalResponse::Cancelled:
                return Error(
                    fmt::format("The user declined the global shortcut ({} was cancelled)", method.toStdString()));
            case PortalResponse::Failed: break;
        }
        return Error(fmt::format("The desktop portal failed {} (response {})", method.toStdString(), answer.code));
    }

    // What the portal's object offers; the error when there is no portal.
    Result<QString> introspect() {
        QDBusMessage message = QDBusMessage::createMethodCall(
            kService, kPath, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        const QDBusMessage reply = bus.call(message, QDBus::Block, static_cast<int>(options.answer_bound.count()));
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return Error::with_cause("No desktop portal on the session bus (org.freedesktop.portal.Desktop)",
                                     dbus_error_text(reply));
        }
        return reply.arguments().value(0).toString();
    }

    // Newer portals want the host program's app id (its .desktop file's) before
    // any other call on the connection; older ones have no Registry.
    void register_app_id(const QString& offered) {
        if (!offered.contains(QStringLiteral("<interface name=\"") + kRegistry + '"')) return;
        auto done = call(kRegistry, QStringLiteral("Register"), {qstr(kPortalAppId), QVariantMap()}, "Register");
        if (!done) logt()->warn("Cannot register the app id with the desktop portal: {:#}", done.error());
    }

    std::uint32_t version() {
        auto reply = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                          {kShortcuts, QStringLiteral("version")}, "version");
        if (!reply) return 0;
        return unwrap(reply->arguments().value(0)).toUInt();
    }

    void listen(bool on, const QString& session) {
        using Slot = const char*;
        const std::pair<QString, Slot> subscriptions[] = {
            {QStringLiteral("Activated"), SLOT(activated(QDBusMessage))},
            {QStringLiteral("Deactivated"), SLOT(deactivated(QDBusMessage))}};
        for (const auto& [name, slot] : subscriptions) {
            if (on) {
                bus.connect(kService, kPath, kShortcuts, name, &receiver, slot);
            } else {
                bus.disconnect(kService, kPath, kShortcuts, name, &receiver, slot);
            }
        }
        if (on) {
            bus.connect(kService, session, kSession, QStringLiteral("Closed"), &receiver, SLOT(closed(QDBusMessage)));
        } else {
            bus.disconnect(kService, session, kSession, QStringLiteral("Closed"), &receiver,
                           SLOT(closed(QDBusMessage)));
        }
    }

    // Ends the session on this side; `tell_portal`: close it there too.
    void end_session(bool tell_portal) {
        const QString session = qstr(chord.session());
        if (session.isEmpty()) return;
        listen(false, session);
        watcher.reset();
        if (tell_portal) bus.send(QDBusMessage::createMethodCall(kService, session, kSession, QStringLiteral("Close")));
        report(chord.lost());
    }

    void lost(std::string_view why) {
        if (chord.session().empty()) return;
        logt()->warn("{}: the chord is no longer reported", why);
        end_session(false);
    }

    Status install(const HotkeyConfig& hotkey) {
        if (QCoreApplication::instance() == nullptr) return Error("The GlobalShortcuts portal needs a Qt application");
        if (!bus.isConnected()) return Error::with_cause("No session bus", bus.lastError().message().toStdString());

        auto offered = introspect();
        if (!offered) return offered.take_error();
        if (!offered->contains(QStringLiteral("<interface name=\"") + kShortcuts + '"')) {
            return Error("The desktop portal offers no global shortcuts (no org.freedesktop.portal.GlobalShortcuts)");
        }
        register_app_id(*offered);
        const std::uint32_t portal_version = version();

        const PortalTrigger trigger = portal_trigger(hotkey);
        if (trigger.space_added) {
            logt()->info("Portal shortcuts cannot be modifier-only: the chord {}+{} is {} on Wayland",
                         hotkey.modifiers.empty() ? std::string("ctrl") : hotkey.modifiers.front(), hotkey.key,
                         trigger.shown);
        }

        const std::string session_token = fmt::format("sotto_session_{}", ++next_token);
        auto created = request(QStringLiteral("CreateSession"), {},
                               {{QStringLiteral("session_handle_token"), qstr(session_token)}});
        if (!created) return created.take_error();
        std::string session = as_path_text(created->value(QStringLiteral("session_handle")));
        if (session.empty()) session = portal_session_path(bus.baseService().toStdString(), session_token);

        // From here on the session is ours: its signals count, and it is closed
        // again when binding fails.
        chord.start(session);
        listen(true, qstr(session));
        watcher = std::make_unique<QDBusServiceWatcher>(kService, bus, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceUnregistered, &receiver,
                         [this] { lost("The desktop portal left the session bus"); });

        Status bound = bind(QDBusObjectPath(qstr(session)), trigger, portal_version);
        if (!bound) end_session(true);
        return bound;
    }

    Status bind(const QDBusObjectPath& session, const PortalTrigger& trigger, std::uint32_t portal_version) {
        auto listed = request(QStringLiteral("ListShortcuts"), {QVariant::fromValue(session)}, {});
        if (!listed) return listed.take_error();
        const auto present = shortcuts_of(*listed);
        if (const BoundShortcut* ours = find_ours(present)) {
            trigger_description = ours->trigger_description.empty() ? trigger.shown : ours->trigger_description;
            logt()->info("Shortcut already bound through the GlobalShortcuts portal (version {}): {}", portal_version,
                         trigger_description);
            return {};
        }

        QVariantMap info{{QStringLiteral("description"), qstr(kPortalShortcutDescription)},
                         {QStringLiteral("preferred_trigger"), qstr(trigger.trigger)}};
        auto bound = request(QStringLiteral("BindShortcuts"),
                             {QVariant::fromValue(session),
                              QVariant::fromValue(ShortcutList{{qstr(kPortalShortcutId), info}}), QString()},
                             {});
        if (!bound) return bound.take_error();
        const auto now = shortcuts_of(*bound);
        const BoundShortcut* ours = find_ours(now);
        if (ours == nullptr) {
            return Error(fmt::format("The desktop portal did not bind the shortcut \"{}\"", kPortalShortcutId));
        }
        trigger_description = ours->trigger_description.empty() ? trigger.shown : ours->trigger_description;
        logt()->info("Shortcut bound through the GlobalShortcuts portal (version {}): {}", portal_version,
                     trigger_description);
        return {};
    }
};

void PortalReceiver::response(const QDBusMessage& message) {
    auto* pending = impl_.pending;
    if (pending == nullptr || message.path() != pending->path || message.arguments().size() < 2) return;
    pending->answered = true;
    pending->code = message.arguments().at(0).toUInt();
    pending->results = as_map(message.arguments().at(1));
    if (impl_.waiting != nullptr) impl_.waiting->quit();
}

void PortalReceiver::activated(const QDBusMessage& message) {
    const auto args = message.arguments();
    ++impl_.signals_seen;
    if (args.size() < 2) return;
    impl_.report(impl_.chord.activated(as_path_text(args.at(0)), args.at(1).toString().toStdString()));
}

void PortalReceiver::deactivated(const QDBusMessage& message) {
    const auto args = message.arguments();
    ++impl_.signals_seen;
    if (args.size() < 2) return;
    impl_.report(impl_.chord.deactivated(as_path_text(args.at(0)), args.at(1).toString().toStdString()));
}

void PortalReceiver::closed(const QDBusMessage& message) {
    if (message.path().toStdString() != impl_.chord.session()) return;
    impl_.lost("The desktop portal closed the shortcut session");
}

PortalShortcutsHotkey::PortalShortcutsHotkey() : PortalShortcutsHotkey(Options{}) {}

// A connection of its own rather than the shared session-bus connection: newer
// portals take the app id only as the first thing a connection says to them, and
// Qt's platform theme or the notifications may have spoken to the portal on the
// shared one already. Kept for the life of the process.
PortalShortcutsHotkey::PortalShortcutsHotkey(Options options)
    : impl_(std::make_unique<Impl>(
          QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("sotto_hotkey_portal")), options)) {
}

PortalShortcutsHotkey::PortalShortcutsHotkey(const QDBusConnection& bus, Options options)
    : impl_(std::make_unique<Impl>(bus, options)) {}

PortalShortcutsHotkey::~PortalShortcutsHotkey() {
    impl_->callback = nullptr;
    impl_->end_session(true);
}

Status PortalShortcutsHotkey::install(const HotkeyConfig& hotkey, void (*callback)(bool pressed)) {
    impl_->callback = callback;
    if (installed()) return {};
    return impl_->install(hotkey);
}

void PortalShortcutsHotkey::uninstall() {
    impl_->callback = nullptr;
    impl_->end_session(true);
}

bool PortalShortcutsHotkey::installed() const { return !impl_->chord.session().empty(); }

std::string PortalShortcutsHotkey::trigger_description() const { return impl_->trigger_description; }

std::uint64_t PortalShortcutsHotkey::signals_seen() const { return impl_->signals_seen; }

}  // namespace sotto::hotkey

#include "wayland_portal_shortcuts.moc"
