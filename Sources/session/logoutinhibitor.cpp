/*
 * Holds off logout and suspend through one of two D-Bus services, tried in turn without blocking.
 * An error from the portal, or an answer without a request path, leads on to askSessionManager(),
 * whose failure ends in refused(). The grant is kept as m_request or m_cookie, and letGo()
 * releases whichever is set.
 */
#include "logoutinhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

// Applies to each call separately: a silent portal uses up 25 s before the session manager is
// asked, so with both silent refused() comes after about 50 s.
constexpr int answerTimeoutMs = 25000;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString sessionManager = QStringLiteral("org.gnome.SessionManager");

QString notHeld(const QString &why)
{
    return QStringLiteral("Logout is not held off while firmware is written: %1").arg(why);
}

// Calls on the session bus, the answer handed to `answered` on the main thread.
template <typename Answered>
void callSessionBus(QObject *context, const QDBusMessage &call, Answered answered)
{
    auto *watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, answerTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [answered](QDBusPendingCallWatcher *answer) {
                         answer->deleteLater();
                         answered(QDBusMessage(answer->reply()));
                     });
}

} // namespace

LogoutInhibitor::LogoutInhibitor(QObject *parent) : SessionInhibitor(parent) {}

// The release has to be sent from here: once the base destructor runs, this class's letGo() and
// its fields are gone.
LogoutInhibitor::~LogoutInhibitor()
{
    // Both services let go of a sender that leaves, but a shell that ends before the
    // process does should not leave the logout held.
    if (state() == State::Held)
        letGo();
}

void LogoutInhibitor::ask(const QString &reason)
{
    if (!QDBusConnection::sessionBus().isConnected()) {
        refused(notHeld(QStringLiteral("no session bus")));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        portalService, QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    call << QString() << uint(logoutFlag | suspendFlag)
         << QVariantMap{{QStringLiteral("reason"), reason}};
    callSessionBus(this, call, [this, reason](const QDBusMessage &answer) {
        if (answer.type() == QDBusMessage::ErrorMessage) {
            askSessionManager(reason, answer.errorMessage());
            return;
        }
        // An answer without arguments gives an invalid QVariant here and so an empty path.
        m_request = answer.arguments().value(0).value<QDBusObjectPath>().path();
        if (m_request.isEmpty()) {
            askSessionManager(reason, QStringLiteral("its answer named no request"));
            return;
        }
        granted();
    });
}

void LogoutInhibitor::askSessionManager(const QString &reason, const QString &portalError)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(sessionManager, QStringLiteral("/org/gnome/SessionManager"),
                                       sessionManager, QStringLiteral("Inhibit"));
    // The order differs from the portal's: application, window, reason, flags. A bare 0 would go
    // out as a signed integer and not match the method's signature. The flags come to 1 | 4 = 5.
    call << QStringLiteral("dereriv") << uint(0) << reason << uint(logoutFlag | suspendFlag);
    callSessionBus(this, call, [this, portalError](const QDBusMessage &answer) {
        if (answer.type() == QDBusMessage::ErrorMessage) {
            refused(notHeld(QStringLiteral("the desktop portal: %1; GNOME's session manager: %2")
                                .arg(portalError, answer.errorMessage())));
            return;
        }
        m_cookie = answer.arguments().value(0).toUInt();
        granted();
    });
}

void LogoutInhibitor::letGo()
{
    QDBusMessage call;
    if (m_cookie) {
        call = QDBusMessage::createMethodCall(sessionManager,
                                              QStringLiteral("/org/gnome/SessionManager"),
                                              sessionManager, QStringLiteral("Uninhibit"));
        call << *m_cookie;
    } else {
        call = QDBusMessage::createMethodCall(portalService, m_request,
                                              QStringLiteral("org.freedesktop.portal.Request"),
                                              QStringLiteral("Close"));
    }
    // Cleared for the next grant: a cookie left behind would send the release of a later portal
    // grant to the session manager.
    m_cookie.reset();
    m_request.clear();
    // A service that is no longer running holds nothing, so the release must not start it.
    call.setAutoStartService(false);
    QDBusConnection::sessionBus().send(call);
}
