#include "portnotifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <utility>

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
constexpr int withdrawDelayMs = 3000;
constexpr int callTimeoutMs = 5000;
constexpr int quitWaitMs = 250;

// The icon file we ship, as a file:// URI, or the theme's icon name when it is missing.
QString iconFor(const QString &iconFile)
{
    if (QFileInfo::exists(iconFile))
        return QUrl::fromLocalFile(iconFile).toString();
    return QStringLiteral("dereriv");
}

// The three characters that the notification markup gives a meaning; a port's name may
// hold any of them.
QString escapedForMarkup(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            escaped += QLatin1String("&amp;");
            break;
        case u'<':
            escaped += QLatin1String("&lt;");
            break;
        case u'>':
            escaped += QLatin1String("&gt;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

QDBusMessage closeMessage(const QString &owner, uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(owner, objectPath, interfaceName,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    call.setAutoStartService(false); // a service that has gone need not come back for this
    return call;
}

// A notice shown and not withdrawn yet. Ids are the owner's own, so the withdrawal goes
// to that owner: a successor's notice with the same id is none of ours.
struct Shown
{
    QString connection;
    QString owner;
    uint id = 0;
};

// Not the notifier's: withdrawals must happen even if it is gone by the time the service
// answers.
QHash<quint64, Shown> &shownNotices()
{
    static QHash<quint64, Shown> shown;
    return shown;
}

// Takes the notice off the screen. It may be gone already (the user closed it, or the
// service restarted); the service then answers with an error that nobody reads.
void withdraw(quint64 key)
{
    const Shown shown = shownNotices().take(key);
    if (!shown.owner.isEmpty())
        QDBusConnection(shown.connection).send(closeMessage(shown.owner, shown.id));
}

// Quitting cancels the pending withdrawals with the application's timers, and a notice
// about a port would outlive the app in the desktop's list: withdraw them now. The bus
// handles a connection's messages in order, so once it has answered one call sent after
// them, they have left the process; that one round trip per connection, with one deadline
// for all, is all the waiting, however many notices there are and whatever the service
// does.
void withdrawAllAtQuit()
{
    const QHash<quint64, Shown> shown = std::exchange(shownNotices(), {});
    QStringList connections;
    for (const Shown &notice : shown) {
        QDBusConnection(notice.connection).send(closeMessage(notice.owner, notice.id));
        if (!connections.contains(notice.connection))
            connections << notice.connection;
    }
    const QDeadlineTimer deadline(quitWaitMs);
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

void remember(const QDBusConnection &connection, const QString &owner, uint id)
{
    static const bool withdrawnAtQuit =
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         QCoreApplication::instance(), withdrawAllAtQuit);
    Q_UNUSED(withdrawnAtQuit);
    static quint64 lastKey = 0;
    const quint64 key = ++lastKey;
    shownNotices().insert(key, Shown{connection.name(), owner, id});
    QTimer::singleShot(withdrawDelayMs, Qt::PreciseTimer, QCoreApplication::instance(),
                       [key] { withdraw(key); });
}

bool ownerHasGone(const QString &error)
{
    return error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

PortNotifier::PortNotifier(const QString &iconFile, QObject *parent)
    : QObject(parent), m_appIcon(iconFor(iconFile))
{
}

PortNotifier::~PortNotifier() = default;

void PortNotifier::post(const QString &title, const QString &body)
{
    if (m_state == State::NoBus)
        return;
    if (m_state == State::Unknown && !QDBusConnection::sessionBus().isConnected()) {
        moveTo(State::NoBus);
        return;
    }
    if (m_waiting.size() >= maxWaiting)
        m_waiting.pop_front();
    m_waiting.push_back(Notice{title, body, ++m_posted});
    sendWaiting();
}

void PortNotifier::moveTo(State next)
{
    m_state = next;
    switch (next) {
    case State::Unknown:
        m_owner.clear();
        m_bodyMarkup = false;
        break;
    case State::Asking: {
        // To the well-known name, so that a service that is only activatable is started;
        // the answer tells us its owner.
        const QDBusMessage call = QDBusMessage::createMethodCall(
            serviceName, objectPath, interfaceName, QStringLiteral("GetCapabilities"));
        auto *watcher = new QDBusPendingCallWatcher(
            QDBusConnection::sessionBus().asyncCall(call, callTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                &PortNotifier::capabilitiesAnswered);
        break;
    }
    case State::Ready:
        sendWaiting();
        break;
    case State::NoBus:
        m_waiting.clear();
        break;
    }
}

void PortNotifier::sendWaiting()
{
    if (m_waiting.empty())
        return;
    if (m_state == State::Unknown) {
        moveTo(State::Asking);
        return;
    }
    while (m_state == State::Ready && m_inFlight < maxInFlight && !m_waiting.empty()) {
        Notice notice = std::move(m_waiting.front());
        m_waiting.pop_front();
        send(std::move(notice));
    }
}

void PortNotifier::capabilitiesAnswered(QDBusPendingCallWatcher *call)
{
    call->deleteLater();
    const QDBusPendingReply<QStringList> answer = *call;
    if (answer.isError()) {
        // No service, or one that does not answer: what waited is not kept for later.
        m_waiting.clear();
        moveTo(State::Unknown);
        return;
    }
    const QString owner = answer.reply().service();
    m_owner = owner.isEmpty() ? serviceName : owner;
    m_bodyMarkup = answer.value().contains(QStringLiteral("body-markup"));
    moveTo(State::Ready);
}

void PortNotifier::send(Notice notice)
{
    const QVariantMap hints{
        {QStringLiteral("suppress-sound"), true},
        {QStringLiteral("desktop-entry"), QStringLiteral("dereriv")},
    };
    QDBusMessage call = QDBusMessage::createMethodCall(m_owner, objectPath, interfaceName,
                                                       QStringLiteral("Notify"));
    call << QStringLiteral("Dereriv") << 0u << m_appIcon << notice.title
         << (m_bodyMarkup ? escapedForMarkup(notice.body) : notice.body) << QStringList() << hints
         << withdrawDelayMs;

    const QDBusConnection connection = QDBusConnection::sessionBus();
    ++m_inFlight;
    // Not our child, see shownNotices().
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs),
                                                QCoreApplication::instance());
    QPointer<PortNotifier> self(this);
    const QString owner = m_owner;
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
            [self, connection, owner, notice = std::move(notice)](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const QDBusPendingReply<uint> answer = *call;
                if (!answer.isError())
                    remember(connection, owner, answer.value());
                if (!self)
                    return;
                --self->m_inFlight;
                if (answer.isError())
                    self->notifyFailed(notice, owner, answer.error().name());
                self->sendWaiting();
            });
}

void PortNotifier::notifyFailed(Notice notice, const QString &owner, const QString &error)
{
    // The owner left before the call reached it, so the notice was never shown: the
    // service's next owner, if there is one, gets it, in its place among the others.
    if (ownerHasGone(error) && !notice.resent && m_waiting.size() < maxWaiting) {
        notice.resent = true;
        const auto later = std::upper_bound(
            m_waiting.begin(), m_waiting.end(), notice.order,
            [](quint64 order, const Notice &waiting) { return order < waiting.order; });
        m_waiting.insert(later, std::move(notice));
    }
    // Only the owner we are sending to now makes us ask again; late failures from one
    // that was replaced already say nothing new.
    if (m_state == State::Ready && owner == m_owner)
        moveTo(State::Unknown);
}
