#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QVariantList>

// One python3-dbusmock process on the test's session or system bus (the system bus as
// DBUS_SYSTEM_BUS_ADDRESS names it): a template of dbusmock's, or a bare object that the
// test gives methods. Ends with the fixture.
class DbusMockService
{
public:
    enum class Bus { Session, System };

    DbusMockService(Bus bus, const QString &name, const QString &path);
    ~DbusMockService();
    DbusMockService(const DbusMockService &) = delete;
    DbusMockService &operator=(const DbusMockService &) = delete;

    // Return once the service owns its name.
    bool startTemplate(const QString &templateName);
    bool start(const QString &interface);

    // The Mock interface's AddMethod, on the main object or another. The code may make
    // objects of its own with self.AddObject().
    bool addMethod(const QString &interface, const QString &method, const QString &inSignature,
                   const QString &outSignature, const QString &code,
                   const QString &path = QString());

    // A call of the service, answered or not.
    QDBusMessage call(const QString &interface, const QString &method,
                      const QVariantList &arguments = {}, const QString &path = QString()) const;
    // The arguments of each call of the method on the object, oldest first.
    QList<QVariantList> calls(const QString &method, const QString &path = QString()) const;
    // The same, read from the reply to dbusmock's GetMethodCalls; none from an error.
    static QList<QVariantList> callsIn(const QDBusMessage &reply);

    QDBusConnection connection() const;

private:
    bool run(const QStringList &arguments);
    bool registered() const;

    Bus m_bus;
    QString m_name;
    QString m_path;
    QProcess m_process;
};
