#include "apppaths.h"
#include "dererivcontroller.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QApplication>
#include <QDBusConnection>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A desktop without any session bus: notices show nothing and say nothing.
class TestPortNoticesNoBus : public QObject
{
    Q_OBJECT

private slots:
    void portEventsHaveNoVisibleEffect()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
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
            }
            QTest::qWait(300); // anything queued would run now
        }
        setLogSink(previous);
        QVERIFY(!QDBusConnection::sessionBus().isConnected());
        QVERIFY2(log.isEmpty(), qPrintable(log.join('\n')));
    }
};

int main(int argc, char *argv[])
{
    // No bus address, no X display to autolaunch one from, and an empty runtime
    // directory, so that libdbus finds no bus whatever the machine has.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    QApplication app(argc, argv);
    TestPortNoticesNoBus test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_portnotices_nobus.moc"
