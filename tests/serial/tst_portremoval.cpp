// The selected port when its device leaves the system or the application quits, on an
// emulated USB serial adapter (umockdev; run through umockdev-wrapper).
//
// umockdev backs the adapter's /dev node with a pty, so open, flock() and the termios
// calls work on it; an explicit ioctl() on it (RTS/DTR) answers ENOTTY, which the port
// takes as "no modem lines". Unplugging here (a "remove" uevent, then the device taken
// out of the testbed) leaves the node's pty alive, so the reader sees no hang-up: what
// closes the port is the port list's departure handling.
#include <umockdev.h> // before Qt: glib's headers use the word "signals"

#include "processprobes.h"
#include "apppaths.h"
#include "dererivcontroller.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <ctime>
#include <memory>
#include <unistd.h>

namespace {

int readerThreads()
{
    return threadsNamed("serial reader");
}

} // namespace

class TestPortRemoval : public QObject
{
    Q_OBJECT

private:
    UMockdevTestbed *m_testbed = nullptr;
    std::unique_ptr<SerialPortManager> m_ports;
    std::unique_ptr<DerErerivController> m_controller;
    std::unique_ptr<QPushButton> m_button;
    QStringList m_log;
    LogSink m_previous;
    int m_serial = 0;

    // A CDC-ACM adapter on USB as the kernel shows it; returns the tty's sysfs path.
    QString addAdapter(const QString &name)
    {
        const QString usb =
            QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(++m_serial);
        const QString tty = usb + QStringLiteral("/1-%1:1.0/tty/%2").arg(m_serial).arg(name);
        const QString description =
            QStringLiteral(
                "P: %1\nN: %2\nE: DEVNAME=/dev/%2\nE: SUBSYSTEM=tty\nA: dev=4:%3\n\n"
                "P: %4/1-%5:1.0\nE: SUBSYSTEM=usb\nE: DRIVER=cdc_acm\nE: DEVTYPE=usb_interface\n\n"
                "P: %4\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=2341\nA: "
                "idProduct=0043\n")
                .arg(tty, name)
                .arg(64 + m_serial)
                .arg(usb)
                .arg(m_serial);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(m_testbed, description.toUtf8().constData(), &error))
            qFatal("umockdev: %s", error->message);
        return QStringLiteral("/sys") + tty;
    }

    void unplug(const QString &syspath)
    {
        umockdev_testbed_uevent(m_testbed, syspath.toUtf8().constData(), "remove");
        umockdev_testbed_remove_device(m_testbed, syspath.toUtf8().constData());
    }

    // Plugs an adapter in and waits until the port list has it.
    SerialPort *plug(const QString &name, QString *syspath)
    {
        *syspath = addAdapter(name);
        umockdev_testbed_uevent(m_testbed, syspath->toUtf8().constData(), "add");
        SerialPort *found = nullptr;
        auto listed = [&] {
            for (SerialPort *port : m_ports->availablePorts())
                if (port->name() == name)
                    found = port;
            return found != nullptr;
        };
        if (!QTest::qWaitFor(listed, 10000))
            qFatal("the port list never saw %s", qPrintable(name));
        return found;
    }

private slots:
    void initTestCase()
    {
        // umockdev_in_mock_environment() misses the wrapper's relative LD_PRELOAD entry.
        if (!qgetenv("LD_PRELOAD").contains("libumockdev-preload"))
            QFAIL("run through umockdev-wrapper");
        // The testbed first: the port list's udev monitor must be made inside it.
        m_testbed = umockdev_testbed_new();
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
        m_ports = std::make_unique<SerialPortManager>();
    }
    void cleanupTestCase()
    {
        m_ports.reset();
        setLogSink(m_previous);
        if (m_testbed)
            g_object_unref(m_testbed);
    }
    void init()
    {
        m_controller = std::make_unique<DerErerivController>(
            AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_ports.get());
        m_button = std::make_unique<QPushButton>(QStringLiteral("Open"));
        m_controller->setOpenCloseButton(m_button.get());
        m_log.clear();
    }
    void cleanup()
    {
        m_controller.reset();
        m_button.reset();
    }

    void unplugOpenPort()
    {
        QString syspath;
        SerialPort *port = plug(QStringLiteral("ttyACM0"), &syspath);
        m_controller->setSerialPort(port);
        m_controller->openOrClosePort();
        QVERIFY2(port->isOpen(), qPrintable(m_log.join(QLatin1Char('\n'))));
        QCOMPARE(readerThreads(), 1);
        // The board speaks through the node's pty.
        const int board = umockdev_testbed_get_dev_fd(m_testbed, "/dev/ttyACM0");
        QVERIFY(board >= 0);
        QCOMPARE(::write(board, "ok", 2), ssize_t(2));
        QTRY_COMPARE(m_log, QStringList{QStringLiteral("<6f6b>")});
        m_log.clear();

        QSignalSpy departed(m_ports.get(), &SerialPortManager::portsDisconnected);
        unplug(syspath);
        QVERIFY(departed.wait(10000));
        QCOMPARE(departed.first().first().value<QList<SerialPort *>>(), QList<SerialPort *>{port});
        QVERIFY(!port->isOpen());
        QCOMPARE(m_controller->serialPort(), nullptr);
        QCOMPARE(port->delegate(), nullptr);
        QCOMPARE(m_button->text(), QStringLiteral("Open")); // the title it was given
        QVERIFY(!m_ports->availablePorts().contains(port));
        QTRY_COMPARE(readerThreads(), 0);

        m_controller->openOrClosePort(); // nothing selected: nothing happens
        QVERIFY(!port->isOpen());
        QCOMPARE(m_controller->serialPort(), nullptr);

        const double cpuBefore = processCpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(processCpuSeconds() - cpuBefore < 0.3, "a thread spins");
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
    }

    void unplugNeverOpenedPort()
    {
        QString syspath;
        SerialPort *port = plug(QStringLiteral("ttyACM1"), &syspath);
        m_controller->setSerialPort(port);

        QSignalSpy departed(m_ports.get(), &SerialPortManager::portsDisconnected);
        unplug(syspath);
        QVERIFY(departed.wait(10000));
        QCOMPARE(m_controller->serialPort(), nullptr);
        QCOMPARE(m_button->text(), QStringLiteral("Open")); // the title it was given
        QVERIFY(!port->isOpen());
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
    }

    // Last: quitting empties the port list.
    void quitClosesOpenPort()
    {
        QString syspath;
        SerialPort *port = plug(QStringLiteral("ttyACM2"), &syspath);
        m_controller->setSerialPort(port);
        m_controller->openOrClosePort();
        QVERIFY(port->isOpen());

        m_ports->closeAllForQuit();
        QVERIFY(!port->isOpen());
        QTRY_COMPARE(readerThreads(), 0);
        QCOMPARE(m_controller->serialPort(), nullptr);
        QCOMPARE(m_button->text(), QStringLiteral("Open")); // the title it was given
        QVERIFY(m_ports->availablePorts().isEmpty());
        QCoreApplication::processEvents();
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestPortRemoval)
#include "tst_portremoval.moc"
