/*
 * Binds one global shortcut through the desktop portal over D-Bus and turns the portal's signals
 * into pressed and released reports. install() checks what the portal offers, registers the app
 * id, creates a session, subscribes to its signals and only then binds the shortcut.
 * PortalReceiver takes each signal to PortalChord, which decides whether there is anything to
 * report. Uninstalling, a failed bind, a session closed by the portal and a portal leaving the bus
 * all end in end_session(), and the session path kept in the chord is the shared mark of being
 * installed.
 */
#include "hotkey/platform/wayland_portal_shortcuts.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "hotkey/portal_chord.hpp"
#include "portal/platform/requests.hpp"

namespace sotto::hotkey::portal_types {

// One entry of a(sa{sv}): a shortcut's id and its properties.
struct Shortcut {
    QString id;
    QVariantMap info;
};

// Writes the D-Bus structure (sa{sv}). The order of the fields is the wire format, so it has to
// match the reading operator below and the signature checked in shortcuts_of().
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

// The macro works only at global scope, so the type has to sit in a namespace that can be named
// from here, not in the unnamed one below.
Q_DECLARE_METATYPE(sotto::hotkey::portal_types::Shortcut)

namespace sotto::hotkey {

namespace {

using ShortcutList = QList<portal_types::Shortcut>;

// QtDBus can marshal a custom type only after it is registered, and the list counts as a type
// besides its element. The static initialiser runs once, however many Impl objects are made.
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

using portal::as_path_text;
using portal::kPortalPath;
using portal::kPortalService;
using portal::kSessionInterface;
using portal::PortalRequests;
using portal::qstr;
using portal::unwrap;

const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");

struct BoundShortcut {
    std::string id;
    std::string trigger_description;
};

// The "shortcuts" result: a(sa{sv}).
std::vector<BoundShortcut> shortcuts_of(const QVariantMap& results) {
    std::vector<BoundShortcut> out;
    const QVariant v = unwrap(results.value(QStringLiteral("shortcuts")));
    // QtDBus leaves a nested container of custom structures undecoded as a QDBusArgument. A
    // missing result or one of another type gives an empty list, which bind() takes as "not
    // bound".
    if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return out;
    const auto arg = v.value<QDBusArgument>();
    // Checked before the cast, which would otherwise read the fields of a differently shaped
    // answer as if they were shortcuts.
    if (arg.currentSignature() != QStringLiteral("a(sa{sv})")) return out;
    for (const auto& s : qdbus_cast<ShortcutList>(arg)) {
        out.push_back(
            {s.id.toStdString(), unwrap(s.info.value(QStringLiteral("trigger_description"))).toString().toStdString()});
    }
    return out;
}

// The pointer points into the caller's vector, so that vector has to be a named variable that
// outlives its use, as in bind(). Null when the id is not in the list.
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
    // The slots are found by the text given to SLOT(), so renaming one or changing its parameter
    // breaks the subscription at run time, not at compile time.
    void activated(const QDBusMessage& message);
    void deactivated(const QDBusMessage& message);
    void closed(const QDBusMessage& message);

private:
    PortalShortcutsHotkey::Impl& impl_;
};

struct PortalShortcutsHotkey::Impl {
    Impl(QDBusConnection connection, Options opts) : bus(std::move(connection)), options(opts) { register_types(); }

    // The order of these members matters: requests is built from bus and options, so both have to
    // be declared before it.
    QDBusConnection bus;
    Options options;
    PortalRequests requests{bus, options.answer_bound, "sotto"};
    PortalReceiver receiver{*this};
    std::unique_ptr<QDBusServiceWatcher> watcher;
    PortalChord chord;
    void (*callback)(bool) = nullptr;
    // Written only by bind() and not cleared when the session ends, so the last known text stays
    // readable after uninstall().
    std::string trigger_description;
    std::uint64_t signals_seen = 0;

    // An empty optional means that the chord's state did not change. A null callback, as after
    // uninstall(), drops the report.
    void report(std::optional<bool> pressed) const {
        if (pressed && callback != nullptr) callback(*pressed);
    }

    // One portal request of GlobalShortcuts: the results on success.
    Result<QVariantMap> request(const QString& method, QList<QVariant> args, QVariantMap options_arg) {
        // The text given to take() names the method, for example "The user declined the global
        // shortcut (BindShortcuts was cancelled)".
        return requests.request(kShortcuts, method, std::move(args), std::move(options_arg), options.answer_bound)
            .take(fmt::format("The user declined the global shortcut ({} was cancelled)", method.toStdString()));
    }

    // Newer portals want the host program's app id (its .desktop file's) before
    // any other call on the connection; older ones have no Registry.
    void register_app_id(const QString& offered) {
        if (!PortalRequests::offers(offered, kRegistry)) return;
        auto done =
            requests.call(kRegistry, QStringLiteral("Register"), {qstr(kPortalAppId), QVariantMap()}, "Register");
        // A refused registration is only logged and install() goes on; if the portal insists on
        // the id, a later request gives the error.
        if (!done) logt()->warn("Cannot register the app id with the desktop portal: {:#}", done.error());
    }

    // Activated and Deactivated come from the portal's common object and carry the session as an
    // argument, so PortalChord has to sort out foreign ones. Closed is sent from the session's own
    // object path. Disconnecting needs exactly the arguments used for connecting.
    void listen(bool on, const QString& session) {
        using Slot = const char*;
        const std::pair<QString, Slot> subscriptions[] = {
            {QStringLiteral("Activated"), SLOT(activated(QDBusMessage))},
            {QStringLiteral("Deactivated"), SLOT(deactivated(QDBusMessage))}};
        for (const auto& [name, slot] : subscriptions) {
            if (on) {
                bus.connect(kPortalService, kPortalPath, kShortcuts, name, &receiver, slot);
            } else {
                bus.disconnect(kPortalService, kPortalPath, kShortcuts, name, &receiver, slot);
            }
        }
        if (on) {
            bus.connect(kPortalService, session, kSessionInterface, QStringLiteral("Closed"), &receiver,
                        SLOT(closed(QDBusMessage)));
        } else {
            bus.disconnect(kPortalService, session, kSessionInterface, QStringLiteral("Closed"), &receiver,
                           SLOT(closed(QDBusMessage)));
        }
    }

    // Ends the session on this side; `tell_portal`: close it there too.
    void end_session(bool tell_portal) {
        // A copy, because chord.lost() clears the stored path further down.
        const QString session = qstr(chord.session());
        // With no session there is nothing to end, which makes a second call, such as the
        // destructor's after uninstall(), do nothing.
        if (session.isEmpty()) return;
        // Unsubscribed before the session is closed, so that closing it from this side does not
        // come back as a Closed signal.
        listen(false, session);
        watcher.reset();
        if (tell_portal) requests.close_session(session);
        // Clears the session and, if the shortcut was held, yields the release. Without it the
        // callback's owner would wait for a Deactivated that can no longer arrive.
        report(chord.lost());
    }

    void lost(std::string_view why) {
        // The portal may close the session and then leave the bus as well; only the first of the
        // two logs and ends anything.
        if (chord.session().empty()) return;
        logt()->warn("{}: the chord is no longer reported", why);
        end_session(false);
    }

    Status install(const HotkeyConfig& hotkey) {
        if (QCoreApplication::instance() == nullptr) return Error("The GlobalShortcuts portal needs a Qt application");
        if (!bus.isConnected()) return Error::with_cause("No session bus", bus.lastError().message().toStdString());

        auto offered = requests.introspect();
        if (!offered) return offered.take_error();
        if (!PortalRequests::offers(*offered, kShortcuts)) {
            return Error("The desktop portal offers no global shortcuts (no org.freedesktop.portal.GlobalShortcuts)");
        }
        register_app_id(*offered);
        // The version serves only the log lines in bind(); no step depends on it.
        const std::uint32_t portal_version = requests.version(kShortcuts);

        const PortalTrigger trigger = portal_trigger(hotkey);
        if (trigger.space_added) {
            logt()->info("Portal shortcuts cannot be modifier-only: the chord {}+{} is {} on Wayland",
                         hotkey.modifiers.empty() ? std::string("ctrl") : hotkey.modifiers.front(), hotkey.key,
                         trigger.shown);
        }

        const std::string session_token = requests.session_token();
        auto created = request(QStringLiteral("CreateSession"), {},
                               {{QStringLiteral("session_handle_token"), qstr(session_token)}});
        if (!created) return created.take_error();
        const std::string session = requests.session_path(*created, session_token);

        // From here on the session is ours: its signals count, and it is closed
        // again when binding fails.
        chord.start(session);
        // Subscribed after chord.start(), since the chord ignores signals while it has no session,
        // and before bind(), whose waiting runs an event loop in which signals can already arrive.
        listen(true, qstr(session));
        watcher =
            std::make_unique<QDBusServiceWatcher>(kPortalService, bus, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceUnregistered, &receiver,
                         [this] { lost("The desktop portal left the session bus"); });

        Status bound = bind(QDBusObjectPath(qstr(session)), trigger, portal_version);
        // If the session was lost while bind() waited, the chord is already empty and this call
        // does nothing.
        if (!bound) end_session(true);
        return bound;
    }

    Status bind(const QDBusObjectPath& session, const PortalTrigger& trigger, std::uint32_t portal_version) {
        auto listed = request(QStringLiteral("ListShortcuts"), {QVariant::fromValue(session)}, {});
        if (!listed) return listed.take_error();
        const auto present = shortcuts_of(*listed);
        // Only the id is compared. A chord changed in the configuration therefore does not replace
        // a binding the desktop already keeps.
        if (const BoundShortcut* ours = find_ours(present)) {
            trigger_description = ours->trigger_description.empty() ? trigger.shown : ours->trigger_description;
            logt()->info("Shortcut already bound through the GlobalShortcuts portal (version {}): {}", portal_version,
                         trigger_description);
            return {};
        }

        // The trigger is only a preference, for example "CTRL+F5". The desktop may assign another,
        // so the description in its answer is preferred over trigger.shown below.
        QVariantMap info{{QStringLiteral("description"), qstr(kPortalShortcutDescription)},
                         {QStringLiteral("preferred_trigger"), qstr(trigger.trigger)}};
        auto bound = request(QStringLiteral("BindShortcuts"),
                             {QVariant::fromValue(session),
                              QVariant::fromValue(ShortcutList{{qstr(kPortalShortcutId), info}}), QString()},
                             {});
        if (!bound) return bound.take_error();
        const auto now = shortcuts_of(*bound);
        const BoundShortcut* ours = find_ours(now);
        // A request can succeed and still leave the shortcut out of its answer. That counts as a
        // failure, and install() then closes the session.
        if (ours == nullptr) {
            return Error(fmt::format("The desktop portal did not bind the shortcut \"{}\"", kPortalShortcutId));
        }
        trigger_description = ours->trigger_description.empty() ? trigger.shown : ours->trigger_description;
        logt()->info("Shortcut bound through the GlobalShortcuts portal (version {}): {}", portal_version,
                     trigger_description);
        return {};
    }
};

void PortalReceiver::activated(const QDBusMessage& message) {
    const auto args = message.arguments();
    // Counted before any check, so signals for other shortcuts or with too few arguments are
    // included.
    ++impl_.signals_seen;
    // The first two arguments are the session path and the shortcut id; the ones after them are
    // not used.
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
    // A late signal for an earlier session carries another path and must not end the current one.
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
    // Cleared first, so that end_session() cannot call back into an owner that is letting go of
    // this object.
    impl_->callback = nullptr;
    impl_->end_session(true);
}

Status PortalShortcutsHotkey::install(const HotkeyConfig& hotkey, void (*callback)(bool pressed)) {
    // Stored before anything else, so it takes effect on a repeated install() too, and a press
    // that arrives during the binding already reaches it.
    impl_->callback = callback;
    if (installed()) return {};
    return impl_->install(hotkey);
}

void PortalShortcutsHotkey::uninstall() {
    impl_->callback = nullptr;
    impl_->end_session(true);
}

// Turns false by itself when the portal closes the session or goes away, so a later install() then
// opens a new one.
bool PortalShortcutsHotkey::installed() const { return !impl_->chord.session().empty(); }

std::string PortalShortcutsHotkey::trigger_description() const { return impl_->trigger_description; }

std::uint64_t PortalShortcutsHotkey::signals_seen() const { return impl_->signals_seen; }

}  // namespace sotto::hotkey

#include "wayland_portal_shortcuts.moc"
