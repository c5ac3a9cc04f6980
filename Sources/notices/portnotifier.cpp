#include "portnotifier.h"

#include "noticewithdrawals.h"
#include "sessionbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>

namespace {

constexpr QLatin1String serviceName("org.freedesktop.Notifications");
constexpr QLatin1String objectPath("/org/freedesktop/Notifications");
constexpr QLatin1String interfaceName("org.freedesktop.Notifications");
constexpr QLatin1String busName("org.freedesktop.DBus");
constexpr QLatin1String busPath("/org/freedesktop/DBus");
constexpr int callTimeoutMs = 5000;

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

bool ownerHasGone(const QString &error)
{
    return error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

PortNotifier::PortNotifier(const QString &iconFile, NoticeWithdrawals *withdrawals, QObject *parent)
    : QObject(parent), m_iconFile(iconFile), m_withdrawals(withdrawals)
{
    if (!m_withdrawals) {
        m_ownWithdrawals = std::make_unique<NoticeWithdrawals>();
        m_withdrawals = m_ownWithdrawals.get();
    }
}

PortNotifier::~PortNotifier() = default;

void PortNotifier::post(const QString &title, const QString &body)
{
    if (m_state == State::NoBus)
        return;
    // Asked for a bus that is not there, libdbus would launch one.
    if (m_state == State::Unknown &&
        (!sessionBusIsThere() || !QDBusConnection::sessionBus().isConnected())) {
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
    case State::Asking:
        // The bus names the owner, who alone is asked. An answer's sender cannot tell
        // us the owner: not every Qt version keeps it in the reply (6.8 leaves it
        // empty), and the well-known name would hide a replacement from us.
        askForOwner(true);
        break;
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

void PortNotifier::ask(const QDBusMessage &call,
                       void (PortNotifier::*answered)(const QDBusMessage &))
{
    auto *watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, answered](QDBusPendingCallWatcher *watcher) {
                watcher->deleteLater();
                (this->*answered)(watcher->reply());
            });
}

void PortNotifier::giveUp()
{
    // No service, or one that does not answer: what waited is not kept for later.
    m_waiting.clear();
    moveTo(State::Unknown);
}

void PortNotifier::askForOwner(bool mayStart)
{
    const QDBusMessage call =
        QDBusMessage::createMethodCall(busName, busPath, busName, QStringLiteral("GetNameOwner"))
        << QString(serviceName);
    ask(call, mayStart ? &PortNotifier::ownerNamed : &PortNotifier::ownerNamedAfterStart);
}

void PortNotifier::ownerNamed(const QDBusMessage &answer)
{
    if (answer.type() == QDBusMessage::ErrorMessage &&
        answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        // None yet: the bus starts one, if the service is activatable, and is asked again.
        QDBusMessage start = QDBusMessage::createMethodCall(busName, busPath, busName,
                                                            QStringLiteral("StartServiceByName"));
        start << QString(serviceName) << 0u;
        ask(start, &PortNotifier::serviceStarted);
        return;
    }
    ownerNamedAfterStart(answer);
}

void PortNotifier::serviceStarted(const QDBusMessage &answer)
{
    if (answer.type() != QDBusMessage::ReplyMessage)
        return giveUp();
    askForOwner(false);
}

void PortNotifier::ownerNamedAfterStart(const QDBusMessage &answer)
{
    if (answer.type() != QDBusMessage::ReplyMessage)
        return giveUp();
    m_owner = answer.arguments().value(0).toString();
    const QDBusMessage call = QDBusMessage::createMethodCall(m_owner, objectPath, interfaceName,
                                                             QStringLiteral("GetCapabilities"));
    ask(call, &PortNotifier::capabilitiesAnswered);
}

void PortNotifier::capabilitiesAnswered(const QDBusMessage &answer)
{
    if (answer.type() != QDBusMessage::ReplyMessage)
        return giveUp();
    m_bodyMarkup =
        answer.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
    moveTo(State::Ready);
}

void PortNotifier::send(Notice notice)
{
    const QVariantMap hints{
        {QStringLiteral("suppress-sound"), true},
        {QStringLiteral("desktop-entry"), QStringLiteral("dereriv")},
    };
    // Looked for at the first notice, not while the window is being made.
    if (m_appIcon.isEmpty())
        m_appIcon = iconFor(m_iconFile);
    QDBusMessage call = QDBusMessage::createMethodCall(m_owner, objectPath, interfaceName,
                                                       QStringLiteral("Notify"));
    call << QStringLiteral("Dereriv") << 0u << m_appIcon << notice.title
         << (m_bodyMarkup ? escapedForMarkup(notice.body) : notice.body) << QStringList() << hints
         << NoticeWithdrawals::delayMs;

    const QDBusConnection connection = QDBusConnection::sessionBus();
    ++m_inFlight;
    // Not our child: the notice is to be withdrawn even if we are gone by the answer.
    QPointer<NoticeWithdrawals> withdrawals(m_withdrawals.data());
    auto *watcher =
        new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs), withdrawals);
    QPointer<PortNotifier> self(this);
    const QString owner = m_owner;
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
            [self, withdrawals, connection, owner,
             notice = std::move(notice)](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const QDBusPendingReply<uint> answer = *call;
                if (!answer.isError() && withdrawals)
                    withdrawals->remember(connection, owner, answer.value());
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
