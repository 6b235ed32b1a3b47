#pragma once
// What the QtDBus clients of the xdg desktop portal share: method calls on the
// portal's object, bounded; its introspection and interface versions; and the
// portal's request pattern: a call made with a handle_token, whose answer comes
// later as org.freedesktop.portal.Request.Response on a request object.
//
// request() listens on the path the portal will use before it calls (the portal
// may answer before the call returns), moves to the path the portal returns if
// that differs, then waits in a local event loop for at most the given bound. A
// request that gets no answer is closed, so that a late answer starts nothing.
//
// Threading: request(), the tokens and construction belong to the thread of the
// QCoreApplication (the main thread), whose event loop the wait pumps; call(),
// introspect(), version() and close_session() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "common/error.hpp"

namespace sotto::portal {

class RequestWaiter;

inline const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

QString qstr(std::string_view s);
// "org.freedesktop.DBus.Error.X: what the peer said".
std::string dbus_error_text(const QDBusMessage& reply);
// A value as it came out of an a{sv}: nested variants unwrapped.
QVariant unwrap(QVariant v);
QVariantMap as_map(const QVariant& v);
// An object path, or the same as a string (portals before 1.17 send the session
// handle as a string).
std::string as_path_text(const QVariant& v);

class PortalRequests {
public:
    // How one request ended: answered with a Response code and results, refused
    // by the call itself, or no answer within the bound (and closed).
    struct Outcome {
        enum class End { Answered, Refused, NoAnswer };
        End end = End::NoAnswer;
        std::string method;
        std::uint32_t code = 2;      // Answered: the Response code
        QVariantMap results;         // Answered: its results
        std::optional<Error> error;  // Refused, NoAnswer: what to tell

        // The results when the portal answered success; otherwise the error,
        // `declined` when the user cancelled.
        Result<QVariantMap> take(std::string declined) &&;
    };

    // On `bus` (kept as a copy). `call_bound`: how long each method call may
    // take to return. `token_prefix`: how this client's handle tokens begin
    // ("sotto" gives sotto_1, sotto_session_2, ...).
    PortalRequests(const QDBusConnection& bus, std::chrono::milliseconds call_bound, std::string token_prefix);
    ~PortalRequests();
    PortalRequests(const PortalRequests&) = delete;
    PortalRequests& operator=(const PortalRequests&) = delete;

    // A method call on the portal's object: the reply, or `what` with the D-Bus
    // error as its cause.
    Result<QDBusMessage> call(const QString& interface, const QString& method, const QList<QVariant>& args,
                              const std::string& what) const;
    // What the portal's object offers (its introspection); the error when there
    // is no portal.
    Result<QString> introspect() const;
    // Whether an introspection lists `interface`.
    static bool offers(const QString& introspection, const QString& interface);
    // The `version` property of `interface`; 0 when it cannot be read.
    std::uint32_t version(const QString& interface) const;

    // A session_handle_token not used before by this client.
    std::string session_token();
    // The session a CreateSession made: the handle in its results, else the path
    // the portal gives a session with `token`.
    std::string session_path(const QVariantMap& created, std::string_view token) const;
    // Asks the portal to close the session at `path` (without waiting).
    void close_session(const QString& path) const;

    // One request: `method` of `interface` with `args` and the options a{sv}
    // (a handle_token added), then its Response, awaited for at most `bound`
    // from the call on.
    Outcome request(const QString& interface, const QString& method, QList<QVariant> args, QVariantMap options,
                    std::chrono::milliseconds bound);

private:
    QDBusConnection bus_;
    std::chrono::milliseconds call_bound_;
    std::string token_prefix_;
    unsigned next_token_ = 0;
    std::unique_ptr<RequestWaiter> waiter_;  // receives the Response signals
};

}  // namespace sotto::portal
