#include "noticewithdrawals.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <utility>

namespace {

constexpr QLatin1String objectPath("/org/freedesktop/Notifications");
constexpr QLatin1String interfaceName("org.freedesktop.Notifications");

QDBusMessage closeMessage(const QString &owner, uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(owner, objectPath, interfaceName,
                                                       QStringLiteral("CloseNotification"));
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

void NoticeWithdrawals::remember(const QDBusConnection &connection, const QString &owner, uint id)
{
    listenOn(connection);
    const quint64 key = ++m_lastKey;
    m_shown.insert(key, Shown{connection.name(), owner, id});
    if (m_ended)
        withdraw(key);
    else
        QTimer::singleShot(delayMs, Qt::PreciseTimer, this, [this, key] { withdraw(key); });
}

// Any sender: matching on the service's name would make QtDBus ask the bus for its owner
// and wait. The owner is compared when the signal comes.
void NoticeWithdrawals::listenOn(const QDBusConnection &connection)
{
    if (m_listened.contains(connection.name()))
        return;
    m_listened.insert(connection.name());
    QDBusConnection(connection)
        .connect(QString(), objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                 SLOT(noticeClosed(QDBusMessage)));
}

void NoticeWithdrawals::noticeClosed(const QDBusMessage &signal)
{
    const QList<QVariant> arguments = signal.arguments();
    if (arguments.isEmpty())
        return;
    const uint id = arguments.constFirst().toUInt();
    m_shown.removeIf([&](const auto &entry) {
        return entry.value().id == id && entry.value().owner == signal.service();
    });
}

// The notice may be gone all the same (the service restarted); the service then answers
// with an error that nobody reads.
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
