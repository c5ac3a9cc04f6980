// An open port whose device leaves the system, or whose list is emptied at quit, on an
// emulated USB serial adapter (umockdev; run through umockdev-wrapper).
//
// umockdev backs the adapter's /dev node with a pty, so open, flock() and the termios
// calls work on it; an explicit ioctl() on it (RTS/DTR) answers ENOTTY, which the port
// takes as "no modem lines". Unplugging here (a "remove" uevent, then the device taken
// out of the testbed) leaves the node's pty alive, so the reader sees no hang-up: what
// closes the port is the port list's departure handling.
#include <umockdev.h> // before Qt: glib's headers use the word "signals"

#include "eventrecorder.h"
#include "mockdevices.h"
#include "processprobes.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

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
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    EventRecorder m_recorder;
    QStringList m_log;
    LogSink m_previous;
    int m_minor = 0;

    // Plugs an adapter in, waits until the port list has it and opens it with the
    // recorder as its delegate; the board then says "ok".
    SerialPort *plugAndOpen(const QString &name, QString *syspath)
    {
        *syspath = m_devices->addUsbSerial(name, m_minor++);
        m_devices->announce(*syspath, "add");
        SerialPort *found = nullptr;
        auto listed = [&] {
            for (SerialPort *port : m_ports->availablePorts())
                if (port->name() == name)
                    found = port;
            return found != nullptr;
        };
        if (!QTest::qWaitFor(listed, 10000))
            qFatal("the port list never saw %s", qPrintable(name));
        found->setDelegate(&m_recorder);
        found->open();
        const int board =
            umockdev_testbed_get_dev_fd(m_devices->testbed(), found->path().toUtf8().constData());
        if (!found->isOpen() || board < 0 || ::write(board, "ok", 2) != 2)
            qFatal("%s cannot be opened and spoken to", qPrintable(name));
        return found;
    }

private slots:
    void initTestCase()
    {
        // The testbed first: the port list's udev monitor must be made inside it.
        m_devices = std::make_unique<MockDevices>();
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
        m_ports = std::make_unique<SerialPortManager>();
    }
    void cleanupTestCase()
    {
        m_ports.reset();
        setLogSink(m_previous);
        m_devices.reset();
    }
    void init()
    {
        m_log.clear();
        m_recorder.clear();
    }

    void unplugOpenPort()
    {
        QString syspath;
        SerialPort *port = plugAndOpen(QStringLiteral("ttyACM0"), &syspath);
        QCOMPARE(readerThreads(), 1);
        QTRY_COMPARE(m_recorder.events, (QStringList{"opened", "data ok"}));

        QSignalSpy departed(m_ports.get(), &SerialPortManager::portsDisconnected);
        m_devices->unplug(syspath);
        QVERIFY(departed.wait(10000));
        QCOMPARE(departed.first().first().value<QList<SerialPort *>>(), QList<SerialPort *>{port});
        QVERIFY(!port->isOpen());
        QCOMPARE(m_recorder.events, (QStringList{"opened", "data ok", "closed", "removed"}));
        QVERIFY(!m_ports->availablePorts().contains(port));
        QTRY_COMPARE(readerThreads(), 0);

        const double cpuBefore = processCpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(processCpuSeconds() - cpuBefore < 0.3, "a thread spins");
        QCOMPARE(m_recorder.events.size(), 4);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
        port->setDelegate(nullptr);
    }

    // Last: quitting empties the port list.
    void quitClosesOpenPort()
    {
        QString syspath;
        SerialPort *port = plugAndOpen(QStringLiteral("ttyACM2"), &syspath);
        QTRY_COMPARE(m_recorder.events, (QStringList{"opened", "data ok"}));

        m_ports->closeAllForQuit();
        QVERIFY(!port->isOpen());
        QCOMPARE(m_recorder.events, (QStringList{"opened", "data ok", "closed", "removed"}));
        QTRY_COMPARE(readerThreads(), 0);
        QVERIFY(m_ports->availablePorts().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(m_recorder.events.size(), 4);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
        port->setDelegate(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestPortRemoval)
#include "tst_portremoval.moc"
