/*
 * Carries method calls to the desktop portal over QtDBus and turns its later Response signals into
 * return values. request() makes a token, derives the request path from it, subscribes waiter_ to
 * that path, makes the call through call() and then runs a local event loop until the signal or a
 * timer ends it. The waiter writes into a Pending on request()'s stack, linked only while
 * listening. The resulting Outcome is meant to be consumed once, through take(). Plain calls,
 * introspection and version queries skip the waiter and block for the reply.
 */
#include "portal/platform/requests.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <utility>

#include <fmt/format.h>

#include "portal/portal.hpp"

namespace sotto::portal {

namespace {

// The general format drops trailing zeros: 1500 ms reads "1.5 s" and 2000 ms reads "2 s".
std::string seconds_text(std::chrono::milliseconds bound) {
    return fmt::format("{:g} s", static_cast<double>(bound.count()) / 1000.0);
}

}  // namespace

// The length is passed along because a string_view need not end in a terminator.
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string dbus_error_text(const QDBusMessage& reply) {
    return reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString();
}

// Loops because a variant may hold another variant; a value that is not wrapped comes back
// unchanged.
QVariant unwrap(QVariant v) {
    while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    return v;
}

QVariantMap as_map(const QVariant& v) { return qdbus_cast<QVariantMap>(unwrap(v)); }

std::string as_path_text(const QVariant& v) {
    const QVariant u = unwrap(v);
    if (u.metaType() == QMetaType::fromType<QDBusObjectPath>()) return u.value<QDBusObjectPath>().path().toStdString();
    return u.toString().toStdString();
}

// The request a wait is for, and the Response once it came. QtDBus delivers
// signals to slots only.
class RequestWaiter : public QObject {
    Q_OBJECT
public:
    struct Pending {
        QString path;
        bool answered = false;
        std::uint32_t code = 2;
        QVariantMap results;
    };
    // Points into the running request()'s stack frame; null when nothing is listened for, and
    // signals are then ignored.
    Pending* pending = nullptr;
    // Set only while request() sits in its event loop. A Response delivered outside it is still
    // recorded in pending, which request() checks before it waits.
    QEventLoop* loop = nullptr;

public slots:
    void response(const QDBusMessage& message) {
        // The path tells this request's Response from one meant for an earlier request. A message
        // with fewer than two arguments is ignored, so the code and results below are there to
        // read.
        if (pending == nullptr || message.path() != pending->path || message.arguments().size() < 2) return;
        pending->answered = true;
        pending->code = message.arguments().at(0).toUInt();
        pending->results = as_map(message.arguments().at(1));
        if (loop != nullptr) loop->quit();
    }
};

// Moves the error or the results out, so the Outcome is spent afterwards. Reading error without a
// check relies on request() filling it for each end other than Answered.
Result<QVariantMap> PortalRequests::Outcome::take(std::string declined) && {
    if (end != End::Answered) return std::move(*error);
    switch (portal_response(code)) {
        case PortalResponse::Success: return std::move(results);
        case PortalResponse::Cancelled: return Error(std::move(declined));
        case PortalResponse::Failed: break;
    }
    return Error(fmt::format("The desktop portal failed {} (response {})", method, code));
}

PortalRequests::PortalRequests(const QDBusConnection& bus, std::chrono::milliseconds call_bound,
                               std::string token_prefix)
    : bus_(bus),
      call_bound_(call_bound),
      token_prefix_(std::move(token_prefix)),
      waiter_(std::make_unique<RequestWaiter>()) {}

PortalRequests::~PortalRequests() = default;

Result<QDBusMessage> PortalRequests::call(const QString& interface, const QString& method, const QList<QVariant>& args,
                                          const std::string& what) const {
    QDBusMessage message = QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
    message.setArguments(args);
    // Blocks the calling thread for the reply, for at most call_bound_, without running the event
    // loop.
    const QDBusMessage reply = bus_.call(message, QDBus::Block, static_cast<int>(call_bound_.count()));
    if (reply.type() != QDBusMessage::ReplyMessage) return Error::with_cause(what, dbus_error_text(reply));
    return reply;
}

Result<QString> PortalRequests::introspect() const {
    auto reply = call(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"), {},
                      "No desktop portal on the session bus (org.freedesktop.portal.Desktop)");
    if (!reply) return reply.take_error();
    return reply->arguments().value(0).toString();
}

bool PortalRequests::offers(const QString& introspection, const QString& interface) {
    // The closing quote is part of the match, so an interface is not found merely because its name
    // begins a longer one: "a.Foo" does not match "a.FooBar".
    return introspection.contains(QStringLiteral("<interface name=\"") + interface + '"');
}

std::uint32_t PortalRequests::version(const QString& interface) const {
    auto reply = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                      {interface, QStringLiteral("version")}, "version");
    if (!reply) return 0;
    // Properties.Get returns its value inside a variant, hence the unwrap; a value that is no
    // number gives 0 as well.
    return unwrap(reply->arguments().value(0)).toUInt();
}

// Shares its counter with request(), so a number is not used twice: after sotto_1 for a request
// comes sotto_session_2.
std::string PortalRequests::session_token() { return fmt::format("{}_session_{}", token_prefix_, ++next_token_); }

std::string PortalRequests::session_path(const QVariantMap& created, std::string_view token) const {
    std::string path = as_path_text(created.value(QStringLiteral("session_handle")));
    if (path.empty()) path = portal_session_path(bus_.baseService().toStdString(), token);
    return path;
}

void PortalRequests::close_session(const QString& path) const {
    // Only queued for sending; no reply is looked at, so a failure to close goes unnoticed.
    bus_.send(QDBusMessage::createMethodCall(kPortalService, path, kSessionInterface, QStringLiteral("Close")));
}

// One request at a time: waiter_ holds a single pending answer and a single loop. The local loop
// also runs other main-thread events, so callers must expect their own state to change during the
// wait.
PortalRequests::Outcome PortalRequests::request(const QString& interface, const QString& method, QList<QVariant> args,
                                                QVariantMap options, std::chrono::milliseconds bound) {
    Outcome outcome;
    outcome.method = method.toStdString();
    const std::string token = fmt::format("{}_{}", token_prefix_, ++next_token_);
    options.insert(QStringLiteral("handle_token"), qstr(token));
    args.push_back(options);

    // Lives on this stack frame, so listen(false) has to run before each return; otherwise the
    // waiter would keep a dangling pointer.
    RequestWaiter::Pending answer;
    // Reads answer.path at the time it is called. The path may therefore change only while not
    // listening, or the disconnect would name a different path than the connect did.
    const auto listen = [&](bool on) {
        if (on) {
            bus_.connect(kPortalService, answer.path, kRequestInterface, QStringLiteral("Response"), waiter_.get(),
                         SLOT(response(QDBusMessage)));
            waiter_->pending = &answer;
        } else {
            waiter_->pending = nullptr;
            bus_.disconnect(kPortalService, answer.path, kRequestInterface, QStringLiteral("Response"), waiter_.get(),
                            SLOT(response(QDBusMessage)));
        }
    };
    answer.path = qstr(portal_request_path(bus_.baseService().toStdString(), token));
    // Listening before the call: the portal may answer before the call returns.
    listen(true);
    QElapsedTimer clock;
    clock.start();

    auto reply = call(interface, method, args, fmt::format("The desktop portal refused {}", outcome.method));
    if (!reply) {
        listen(false);
        outcome.end = Outcome::End::Refused;
        outcome.error = reply.take_error();
        return outcome;
    }
    const QString handle = reply->arguments().value(0).value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != answer.path && !answer.answered) {
        // A portal that picked its own path: listen there instead.
        listen(false);
        answer.path = handle;
        listen(true);
    }
    // The time spent in the call counts against the bound: with 5000 ms and a call that took 1200
    // ms, 3800 ms are left to wait. Nothing left means no wait at all.
    const auto left = bound.count() - clock.elapsed();
    if (!answer.answered && left > 0) {
        QEventLoop loop;
        // The loop is the timer's context object, so a timer still pending when the loop is
        // destroyed does not fire.
        QTimer::singleShot(static_cast<int>(left), &loop, &QEventLoop::quit);
        waiter_->loop = &loop;
        loop.exec();
        waiter_->loop = nullptr;
    }
    listen(false);
    // The loop ends in the same way for a Response and for the timer; only this flag tells them
    // apart.
    if (!answer.answered) {
        // Withdrawn, so that a late answer starts nothing.
        bus_.send(
            QDBusMessage::createMethodCall(kPortalService, answer.path, kRequestInterface, QStringLiteral("Close")));
        outcome.end = Outcome::End::NoAnswer;
        outcome.error =
            Error(fmt::format("The desktop portal did not answer {} within {}", outcome.method, seconds_text(bound)));
        return outcome;
    }
    outcome.end = Outcome::End::Answered;
    outcome.code = answer.code;
    outcome.results = std::move(answer.results);
    return outcome;
}

}  // namespace sotto::portal

#include "requests.moc"
