/*
 * Takes a logind inhibitor lock over the system bus and keeps it as an open descriptor. ask()
 * sends the call and returns; the watcher's handler later duplicates the descriptor from the reply
 * into m_lock and reports granted(), or refused() with the reason. letGo() drops that duplicate.
 */
#include "sleepinhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

namespace {

// logind may ask polkit first; past this the uploads go on without the lock.
constexpr int answerTimeoutMs = 25000;

QString notHeld(const QString &why)
{
    return QStringLiteral("Suspend and shutdown are not held off while firmware is written: %1")
        .arg(why);
}

} // namespace

SleepInhibitor::SleepInhibitor(QObject *parent) : SessionInhibitor(parent) {}

void SleepInhibitor::ask(const QString &reason)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        refused(notHeld(QStringLiteral("no system bus")));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:shutdown") << QStringLiteral("Dereriv") << reason
         << QStringLiteral("block");
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, answerTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *answer) {
                // A reply that carries something other than a descriptor counts as an error too,
                // not only a D-Bus error or a timeout.
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answer;
                answer->deleteLater();
                if (reply.isError()) {
                    refused(notHeld(reply.error().message()));
                    return;
                }
                // Our own copy: the reply's goes with the reply.
                m_lock.reset(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0));
                if (!m_lock) {
                    refused(notHeld(QStringLiteral("no descriptor came back")));
                    return;
                }
                granted();
            });
}

void SleepInhibitor::letGo()
{
    // Closing the descriptor is the whole release, with no call to logind. It works only if no
    // other copy stays open, which is why the duplicate is close-on-exec: a program started
    // meanwhile would otherwise keep the lock.
    m_lock.reset();
}
