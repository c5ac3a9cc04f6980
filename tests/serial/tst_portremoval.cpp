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
#include "mockportlist.h"
#include "processprobes.h"
#include "serialport.h"
#include "serialportmanager.h"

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
    std::unique_ptr<MockPortList> m_list;
    EventRecorder m_recorder;

    // Plugs an adapter in and opens it with the recorder as its delegate; the board then
    // says "ok".
    SerialPort *plugAndOpen(QString *syspath)
    {
        int board = -1;
        SerialPort *port = m_list->plug(syspath, &board);
        port->setDelegate(&m_recorder);
        port->open();
        if (!port->isOpen() || ::write(board, "ok", 2) != 2)
            qFatal("%s cannot be opened and spoken to", qPrintable(port->name()));
        return port;
    }

    void verifyNothingLogged() const
    {
        QVERIFY2(m_list->log.isEmpty(), qPrintable(m_list->log.join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase() { m_list = std::make_unique<MockPortList>(); }
    void cleanupTestCase() { m_list.reset(); }
    void init()
    {
        m_list->log.clear();
        m_recorder.clear();
    }

    void unplugOpenPort()
    {
        QString syspath;
        SerialPort *port = plugAndOpen(&syspath);
        QCOMPARE(readerThreads(), 1);
        QTRY_COMPARE(m_recorder.events, (QStringList{"opened", "data ok"}));

        QSignalSpy departed(m_list->ports(), &SerialPortManager::portsDisconnected);
        m_list->devices.unplug(syspath);
        QVERIFY(departed.wait(10000));
        QCOMPARE(departed.first().first().value<QList<SerialPort *>>(), QList<SerialPort *>{port});
        QVERIFY(!port->isOpen());
        QCOMPARE(m_recorder.events, (QStringList{"opened", "data ok", "closed", "removed"}));
        QVERIFY(!m_list->ports()->availablePorts().contains(port));
        QTRY_COMPARE(readerThreads(), 0);

        const double cpuBefore = processCpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(processCpuSeconds() - cpuBefore < 0.3, "a thread spins");
        QCOMPARE(m_recorder.events.size(), 4);
        verifyNothingLogged();
        port->setDelegate(nullptr);
    }

    // Last: quitting empties the port list.
    void quitClosesOpenPort()
    {
        QString syspath;
        SerialPort *port = plugAndOpen(&syspath);
        QTRY_COMPARE(m_recorder.events, (QStringList{"opened", "data ok"}));

        m_list->ports()->closeAllForQuit();
        QVERIFY(!port->isOpen());
        QCOMPARE(m_recorder.events, (QStringList{"opened", "data ok", "closed", "removed"}));
        QTRY_COMPARE(readerThreads(), 0);
        QVERIFY(m_list->ports()->availablePorts().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(m_recorder.events.size(), 4);
        verifyNothingLogged();
        port->setDelegate(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestPortRemoval)
#include "tst_portremoval.moc"
