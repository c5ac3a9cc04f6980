/*
 * Runs a python3-dbusmock child process and talks to it over the bus the fixture was made for.
 * Both start functions build an argument list for run(), which launches the process and waits
 * until the bus reports the service's name as registered. After that, requests go through call(),
 * which addMethod() and calls() use to reach dbusmock's own interface on the mocked object.
 * callsIn() then unpacks the recorded calls from the reply.
 */
#include "dbusmockservice.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QTest>

namespace {

const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

} // namespace

DbusMockService::DbusMockService(Bus bus, const QString &name, const QString &path)
    : m_bus(bus), m_name(name), m_path(path)
{
}

DbusMockService::~DbusMockService()
{
    // Waiting after the kill reaps the child before m_process is destroyed; QProcess warns if it
    // is destroyed while still running.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QDBusConnection DbusMockService::connection() const
{
    return m_bus == Bus::System ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
}

bool DbusMockService::registered() const
{
    const QDBusReply<bool> reply = connection().interface()->isServiceRegistered(m_name);
    return reply.isValid() && reply.value();
}

bool DbusMockService::run(const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_PRELOAD")); // umockdev's fake devices
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    QStringList all{QStringLiteral("-m"), QStringLiteral("dbusmock")};
    if (m_bus == Bus::System)
        all << QStringLiteral("--system");
    // The system's interpreter: dbusmock is a Debian package, not in any other python.
    m_process.start(QStringLiteral("/usr/bin/python3"), all + arguments);
    if (!m_process.waitForStarted())
        return false;
    // The wait ends early if the process exits, so a failed start need not use up the 20 seconds.
    // Asking registered() again tells the two endings apart, and a timeout gives false too.
    return QTest::qWaitFor(
               [this] { return registered() || m_process.state() == QProcess::NotRunning; },
               20000) &&
           registered();
}

bool DbusMockService::startTemplate(const QString &templateName)
{
    // The path is not passed on, nor is the name: m_name must be the one the template claims, or
    // run() waits for it in vain.
    return run({QStringLiteral("--template"), templateName});
}

bool DbusMockService::start(const QString &interface)
{
    return run({m_name, m_path, interface});
}

QDBusMessage DbusMockService::call(const QString &interface, const QString &method,
                                   const QVariantList &arguments, const QString &path) const
{
    QDBusMessage request =
        QDBusMessage::createMethodCall(m_name, path.isEmpty() ? m_path : path, interface, method);
    request.setArguments(arguments);
    // Blocks until the reply or a timeout; a failure comes back as an error message, which callers
    // tell by its type.
    return connection().call(request);
}

bool DbusMockService::addMethod(const QString &interface, const QString &method,
                                const QString &inSignature, const QString &outSignature,
                                const QString &code, const QString &path)
{
    return call(mockInterface, QStringLiteral("AddMethod"),
                {interface, method, inSignature, outSignature, code}, path)
               .type() == QDBusMessage::ReplyMessage;
}

QList<QVariantList> DbusMockService::calls(const QString &method, const QString &path) const
{
    return callsIn(call(mockInterface, QStringLiteral("GetMethodCalls"), {method}, path));
}

QList<QVariantList> DbusMockService::callsIn(const QDBusMessage &reply)
{
    QList<QVariantList> result;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return result;
    // a(tav): a timestamp and the arguments of each call.
    const auto list = reply.arguments().constFirst().value<QDBusArgument>();
    // Reading is strictly sequential: the timestamp is unused but must be taken out to reach the
    // arguments. Two calls, one with ("a", 1) and one with nothing, give {{"a", 1}, {}}.
    list.beginArray();
    while (!list.atEnd()) {
        list.beginStructure();
        quint64 timestamp = 0;
        list >> timestamp;
        QVariantList arguments;
        list.beginArray();
        while (!list.atEnd()) {
            QDBusVariant argument;
            list >> argument;
            arguments << argument.variant();
        }
        list.endArray();
        list.endStructure();
        result << arguments;
    }
    list.endArray();
    return result;
}
