#include "portnotifier.h"

#include "notificationsinterface.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QHash>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr int withdrawDelayMs = 3000;

// The icon file we ship, as a file:// URI, or the theme's icon name when it is missing.
QString iconFor(const QString &iconFile)
{
    if (QFileInfo::exists(iconFile))
        return QUrl::fromLocalFile(iconFile).toString();
    return QStringLiteral("dereriv");
}

QDBusMessage closeMessage(uint id)
{
    // A bare message, not a proxy: making a proxy asks the bus for the name's owner and
    // waits for the answer, on the main thread.
    QDBusMessage call = QDBusMessage::createMethodCall(
        serviceName, objectPath, QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("CloseNotification"));
    call << id;
    call.setAutoStartService(false); // a service that has gone need not come back for this
    return call;
}

// Shown and not withdrawn yet, by the service's id, with the bus it was shown on.
QHash<uint, QString> &shownNotifications()
{
    static QHash<uint, QString> shown;
    return shown;
}

// Takes the notification off the screen. It may be gone already (the user closed it,
// or the service restarted); the service then answers with an error that we ignore.
void withdraw(uint id)
{
    const auto shown = shownNotifications().constFind(id);
    if (shown == shownNotifications().cend())
        return;
    QDBusConnection(*shown).send(closeMessage(id));
    shownNotifications().erase(shown);
}

// Quitting cancels the pending withdrawals with the application's timers, and a
// notice about a port would outlive the app in the desktop's list: withdraw them now.
// The calls wait (briefly) for their answers, so they have left before the process.
void withdrawAllAtQuit()
{
    const QHash<uint, QString> shown = std::exchange(shownNotifications(), {});
    for (auto it = shown.cbegin(); it != shown.cend(); ++it)
        QDBusConnection(it.value()).call(closeMessage(it.key()), QDBus::Block, 250);
}

} // namespace

PortNotifier::PortNotifier(const QString &iconFile, QObject *parent)
    : QObject(parent), m_appIcon(iconFor(iconFile))
{
}

PortNotifier::~PortNotifier() = default;

void PortNotifier::post(const QString &title, const QString &body)
{
    if (!serviceAvailable())
        return;

    const QVariantMap hints{
        {QStringLiteral("suppress-sound"), true},
        {QStringLiteral("desktop-entry"), QStringLiteral("dereriv")},
    };
    const QDBusPendingReply<uint> reply =
        m_service->Notify(QStringLiteral("Dereriv"), 0, m_appIcon, title, body, {}, hints, -1);

    // Not our child: the withdrawal must happen even if we are gone by the time the
    // service answers.
    auto *watcher = new QDBusPendingCallWatcher(reply, QCoreApplication::instance());
    const QDBusConnection connection = m_service->connection();
    QPointer<PortNotifier> self(this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
            [self, connection](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const QDBusPendingReply<uint> answer = *call;
                if (answer.isError()) {
                    // The service went away or misbehaves: ask again before the next one.
                    if (self && self->m_availability == Availability::Available)
                        self->m_availability = Availability::Unknown;
                    return;
                }
                const uint id = answer.value();
                static const bool withdrawnAtQuit =
                    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                                     QCoreApplication::instance(), withdrawAllAtQuit);
                Q_UNUSED(withdrawnAtQuit);
                shownNotifications().insert(id, connection.name());
                QTimer::singleShot(withdrawDelayMs, Qt::PreciseTimer, QCoreApplication::instance(),
                                   [id] { withdraw(id); });
            });
}

bool PortNotifier::serviceAvailable()
{
    if (m_availability != Availability::Unknown)
        return m_availability == Availability::Available;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // A session bus cannot appear later in this process.
        m_availability = Availability::Unavailable;
        return false;
    }
    if (!m_service) {
        m_service =
            std::make_unique<OrgFreedesktopNotificationsInterface>(serviceName, objectPath, bus);
        // Watching before asking, so that a service starting in between is not missed.
        m_watcher = new QDBusServiceWatcher(serviceName, bus,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                &PortNotifier::serviceOwnerChanged);
    }

    // The bus itself answers these two at once; they run only on the first notification
    // and after a failure, never once per port.
    QDBusConnectionInterface *busInterface = bus.interface();
    const QDBusReply<bool> owned = busInterface->isServiceRegistered(serviceName);
    bool available = owned.isValid() && owned.value();
    if (!available) {
        const QDBusReply<QStringList> activatable = busInterface->activatableServiceNames();
        available = activatable.isValid() && activatable.value().contains(serviceName);
    }
    m_availability = available ? Availability::Available : Availability::Unavailable;
    return available;
}

void PortNotifier::serviceOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    // A new owner answers at once; without one the service may still be activatable.
    m_availability = newOwner.isEmpty() ? Availability::Unknown : Availability::Available;
}
