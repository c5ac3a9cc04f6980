/*
 * Runs a mock notification service as a child Python process and asks it over the session bus
 * which calls it received. Readiness and disappearance are judged by the bus name, since a running
 * process may not own it yet. One process object serves successive starts, so a kill has to come
 * between them.
 */
#include "notificationdaemon.h"

#include "dbusmockservice.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");

// A failed query counts as not registered: start() keeps polling on it, while kill() takes it as
// gone.
bool serviceRegistered()
{
    const QDBusReply<bool> reply =
        QDBusConnection::sessionBus().interface()->isServiceRegistered(serviceName);
    return reply.isValid() && reply.value();
}

// Nested containers come as QDBusArgument; the hints are the one a{sv} we need.
QVariant plain(const QVariant &value)
{
    // Values already in plain form pass through, as do containers of other signatures.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return value;
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() == QLatin1String("a{sv}"))
        return qdbus_cast<QVariantMap>(argument);
    return value;
}

} // namespace

NotificationDaemon::~NotificationDaemon()
{
    kill(false);
}

bool NotificationDaemon::start(const QString &capabilities)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Under umockdev the daemon needs none of the preloaded fake devices.
    environment.remove(QStringLiteral("LD_PRELOAD"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // The system's interpreter: dbusmock is a Debian package, not in any other python.
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("dbusmock"),
                          QStringLiteral("--template"), QStringLiteral("notification_daemon")};
    // "body icon-static" becomes {"capabilities": "body icon-static"}; the text goes in unescaped,
    // so it must hold no quotes or backslashes.
    if (!capabilities.isEmpty())
        arguments << QStringLiteral("--parameters")
                  << QStringLiteral(R"({"capabilities": "%1"})").arg(capabilities);
    m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_process.waitForStarted())
        return false;
    // Ending the wait on process exit too makes an early death fail at once, not after 20 seconds;
    // the last check tells the two outcomes apart.
    return QTest::qWaitFor(
               [this] { return serviceRegistered() || m_process.state() == QProcess::NotRunning; },
               20000) &&
           serviceRegistered();
}

void NotificationDaemon::kill(bool waitUntilGone)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    // Reaps the child, so that the state is NotRunning and start() can be called again.
    m_process.waitForFinished();
    if (waitUntilGone && !QTest::qWaitFor([] { return !serviceRegistered(); }, 20000))
        qWarning("the notification daemon's name stayed on the bus");
}

void NotificationDaemon::stop()
{
    // Without a process the id is 0, and signalling 0 would halt the test's own process group.
    if (m_process.state() == QProcess::Running)
        ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void NotificationDaemon::resume()
{
    if (m_process.state() == QProcess::Running)
        ::kill(pid_t(m_process.processId()), SIGCONT);
}

QList<QVariantList> NotificationDaemon::calls(const QString &method) const
{
    QDBusMessage request = QDBusMessage::createMethodCall(
        serviceName, QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
    request << method;
    // Blocks for the reply, so call resume() first after a stop().
    QList<QVariantList> result = DbusMockService::callsIn(QDBusConnection::sessionBus().call(request));
    for (QVariantList &arguments : result)
        for (QVariant &argument : arguments)
            argument = plain(argument);
    return result;
}
