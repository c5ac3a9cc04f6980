#include "apppaths.h"
#include "dererivcontroller.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// A desktop without a working notification service: port notices show nothing and say
// nothing. Run twice: with no session bus at all (DERERIV_TEST_NO_BUS=1), and on a bus
// where the service is activatable but dies as it starts (broken-service.conf).
class TestPortNoticesNoService : public QObject
{
    Q_OBJECT

private:
    // With the broken service, returns once an activation has failed; the notifier's
    // calls, sent earlier on the same connection, have failed by then too.
    static bool waitForFailedActivation()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return true;
        const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities")));
        QTest::qWait(50); // the failed replies are handled
        return reply.type() == QDBusMessage::ErrorMessage;
    }

private slots:
    void portEventsHaveNoVisibleEffect()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        const bool noBus = qEnvironmentVariableIntValue("DERERIV_TEST_NO_BUS") == 1;
        QCOMPARE(QDBusConnection::sessionBus().isConnected(), !noBus);

        SerialPortManager ports;
        QStringList log;
        const LogSink previous = setLogSink([&log](const QString &line) { log << line; });
        {
            DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports);
            SerialPort first(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
            SerialPort second(QStringLiteral("ttyUSB0"), QStringLiteral("/dev/ttyUSB0"));
            for (int round = 0; round < 3; ++round) {
                controller.serialPortsWereConnected({&first, &second});
                controller.serialPortsWereDisconnected({&second, &first});
                QVERIFY(waitForFailedActivation());
            }
        }
        setLogSink(previous);
        QVERIFY2(log.isEmpty(), qPrintable(log.join('\n')));
    }
};

int main(int argc, char *argv[])
{
    QTemporaryDir runtime;
    if (qEnvironmentVariableIntValue("DERERIV_TEST_NO_BUS") == 1) {
        // No bus address, no X display to autolaunch one from, and an empty runtime
        // directory, so that libdbus finds no bus whatever the machine has.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DISPLAY");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }
    QApplication app(argc, argv);
    TestPortNoticesNoService test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_portnotices_noservice.moc"
