#include "noticewithdrawals.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QStringList>
#include <QTimer>

#include <utility>

namespace {

QDBusMessage closeMessage(const QString &owner, uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        owner, QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("CloseNotification"));
    call << id;
    call.setAutoStartService(false); // a service that has gone need not come back for this
    return call;
}

} // namespace

NoticeWithdrawals::NoticeWithdrawals(QObject *parent) : QObject(parent) {}

NoticeWithdrawals::~NoticeWithdrawals()
{
    end();
}

void NoticeWithdrawals::remember(const QDBusConnection &connection, const QString &owner,
                                 uint id)
{
    const quint64 key = ++m_lastKey;
    m_shown.insert(key, Shown{connection.name(), owner, id});
    if (m_ended)
        withdraw(key);
    else
        QTimer::singleShot(delayMs, Qt::PreciseTimer, this, [this, key] { withdraw(key); });
}

// The notice may be gone already (the user closed it, or the service restarted); the
// service then answers with an error that nobody reads.
void NoticeWithdrawals::withdraw(quint64 key)
{
    const Shown shown = m_shown.take(key);
    if (!shown.owner.isEmpty())
        QDBusConnection(shown.connection).send(closeMessage(shown.owner, shown.id));
}

// Quitting cancels the pending withdrawals with the application's timers: they go now.
// The bus handles a connection's messages in order, so once it has answered one call
// sent after them, they have left the process; that one round trip per connection, with
// one deadline for all, is all the waiting, however many notices there are and whatever
// the service does.
void NoticeWithdrawals::end()
{
    m_ended = true;
    const QHash<quint64, Shown> shown = std::exchange(m_shown, {});
    QStringList connections;
    for (const Shown &notice : shown) {
        QDBusConnection(notice.connection).send(closeMessage(notice.owner, notice.id));
        if (!connections.contains(notice.connection))
            connections << notice.connection;
    }
    const QDeadlineTimer deadline(endWaitMs);
    for (const QString &connection : std::as_const(connections)) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        const QDBusMessage ping = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        QDBusConnection(connection).call(ping, QDBus::Block, int(left));
    }
}
