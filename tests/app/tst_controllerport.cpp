// The controller's open/close action and what it does with the selected port's events:
// its log lines, and the selection when the device leaves or the application quits. The
// ports are emulated USB serial adapters (umockdev; run through umockdev-wrapper), whose
// pty-backed nodes the test writes to as the board.
#include "mockportlist.h"
#include "otherreader.h"
#include "readerprobe.h"

#include "apppaths.h"
#include "dererivcontroller.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "uniquefd.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class TestControllerPort : public QObject
{
    Q_OBJECT

public:
    // How the selected port's life ends right after the board spoke.
    enum class Ending { ClosedByTheUser, AnotherPortSelected, DeviceLeft };
    Q_ENUM(Ending)

private:
    std::unique_ptr<MockPortList> m_list;
    std::unique_ptr<DerErerivController> m_controller;
    std::unique_ptr<QPushButton> m_button;
    QString m_syspath; // of the adapter plugged last
    int m_board = -1;  // its node's far end

    // Plugs a new adapter in, waits until the port list has it and selects it.
    SerialPort *plugAndSelect()
    {
        SerialPort *port = m_list->plug(&m_syspath, &m_board);
        m_controller->setSerialPort(port);
        return port;
    }

    void boardWrites(const QByteArray &bytes) const
    {
        if (::write(m_board, bytes.constData(), size_t(bytes.size())) != bytes.size())
            qFatal("the board cannot write: %s", std::strerror(errno));
    }

    // Writes as the board and waits, without running the event loop, until the port's
    // reader has read the bytes.
    bool readByThePort(const QByteArray &bytes) const
    {
        const QString reader = readerTask();
        const qint64 before = bytesReadBy(reader);
        boardWrites(bytes);
        return holdsSoon([&] { return bytesReadBy(reader) >= before + bytes.size(); });
    }

    static QString errorLine(const SerialPort *port, int code)
    {
        return QStringLiteral(
                   "Serial port %1 encountered an error: Error Domain=POSIX Code=%2 \"%3\" path=%4")
            .arg(port->name())
            .arg(code)
            .arg(QString::fromLocal8Bit(std::strerror(code)), port->path());
    }

    void verifyNothingLogged()
    {
        QCoreApplication::processEvents();
        QVERIFY2(m_list->log.isEmpty(), qPrintable(m_list->log.join(QLatin1Char('\n'))));
    }

    void verifySelectionCleared(SerialPort *port)
    {
        QCOMPARE(m_controller->serialPort(), nullptr);
        QCOMPARE(port->delegate(), nullptr);
        // The button keeps its title: it still opens and closes the next port.
        QCOMPARE(m_button->text(), QStringLiteral("Open"));
        m_controller->openOrClosePort(); // nothing selected: nothing happens
        QVERIFY(!port->isOpen());
    }

private slots:
    void initTestCase() { m_list = std::make_unique<MockPortList>(); }
    void cleanupTestCase() { m_list.reset(); }
    void init()
    {
        m_controller = std::make_unique<DerErerivController>(
            AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_list->ports());
        m_button = std::make_unique<QPushButton>(QStringLiteral("Open"));
        m_controller->setOpenCloseButton(m_button.get());
        m_list->log.clear();
    }
    void cleanup()
    {
        m_controller.reset();
        m_button.reset();
    }

    void pressesOpenThenClose()
    {
        m_controller->openOrClosePort(); // none selected
        QCOMPARE(m_controller->serialPort(), nullptr);

        SerialPort *port = plugAndSelect();
        m_controller->openOrClosePort();
        QVERIFY(port->isOpen());
        m_controller->openOrClosePort();
        QVERIFY(!port->isOpen());
        // The opened and closed events change nothing and log nothing.
        verifyNothingLogged();
        QCOMPARE(m_controller->serialPort(), port);
        QCOMPARE(m_button->text(), QStringLiteral("Open"));
    }

    void failedOpenLogsOneLinePerPress_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("code");
        QTest::newRow("held by another program") << true << 19200 << EBUSY;
        QTest::newRow("unknown baud rate") << false << 12345 << EINVAL;
    }
    void failedOpenLogsOneLinePerPress()
    {
        QFETCH(bool, locked);
        QFETCH(int, baud);
        QFETCH(int, code);
        SerialPort *port = plugAndSelect();
        port->setBaudRate(baud);
        // flock() locks are per open file: one of the test's own keeps the port out.
        const UniqueFd other(::open(port->path().toLocal8Bit().constData(),
                                    O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        QVERIFY(other);
        if (locked)
            QCOMPARE(flock(other.get(), LOCK_EX | LOCK_NB), 0);

        for (int press = 1; press <= 2; ++press) {
            m_controller->openOrClosePort();
            QVERIFY(!port->isOpen());
            QCOMPARE(m_list->log.size(), press - 1); // the error comes after open() returned
            QTRY_COMPARE(m_list->log.size(), press);
            QCoreApplication::processEvents();
            QCOMPARE(m_list->log, QStringList(press, errorLine(port, code)));
        }
        QCOMPARE(m_controller->serialPort(), port);
    }

    void eachReadIsOneLogLine()
    {
        SerialPort *port = plugAndSelect();
        m_controller->openOrClosePort();
        QVERIFY(port->isOpen());
        QCoreApplication::processEvents();

        // One write at a time, each waited for, so each is exactly one read.
        const QList<QByteArray> chunks{"hello\r\n", QByteArray(1, '\0'),
                                       "\x01\x02\x03\x04\x05\x06\x07\x08",
                                       "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7"};
        const QStringList expected{"<68656c6c 6f0d0a>", "<00>", "<01020304 05060708>",
                                   "<fffefdfc fbfaf9f8 f7>"};
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            boardWrites(chunks[i]);
            QTRY_COMPARE_WITH_TIMEOUT(m_list->log.size(), i + 1, 10000);
        }
        QCOMPARE(m_list->log, expected);
        m_controller->openOrClosePort();
        QVERIFY(!port->isOpen());
    }

    // However the selected port's life ends right after the board spoke, every read
    // already made is logged by the time that call returns: the delegate is cleared
    // right after.
    void lastReadsLoggedBeforeTheCloseReturns_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::newRow("closed by the user") << Ending::ClosedByTheUser;
        QTest::newRow("another port selected") << Ending::AnotherPortSelected;
        QTest::newRow("device left") << Ending::DeviceLeft;
    }
    void lastReadsLoggedBeforeTheCloseReturns()
    {
        QFETCH(Ending, ending);
        SerialPort *port = plugAndSelect();
        m_controller->openOrClosePort();
        QVERIFY(port->isOpen());
        QCoreApplication::processEvents();

        for (const QByteArray &bytes : {QByteArray("one"), QByteArray("two"), QByteArray("three")})
            QVERIFY(readByThePort(bytes));
        switch (ending) {
        case Ending::ClosedByTheUser:
            m_controller->openOrClosePort();
            break;
        case Ending::AnotherPortSelected:
            m_controller->setSerialPort(nullptr);
            break;
        case Ending::DeviceLeft:
            port->handleRemovalFromSystem();
            break;
        }
        QVERIFY(!port->isOpen());
        const QStringList expected{"<6f6e65>", "<74776f>", "<74687265 65>"};
        QCOMPARE(m_list->log, expected);
        QCoreApplication::processEvents();
        QCOMPARE(m_list->log, expected);
    }

    void unplugOpenPortClearsSelection()
    {
        SerialPort *port = plugAndSelect();
        m_controller->openOrClosePort();
        QVERIFY(port->isOpen());
        boardWrites("ok");
        QTRY_COMPARE(m_list->log, QStringList{QStringLiteral("<6f6b>")});
        m_list->log.clear();

        QSignalSpy departed(m_list->ports(), &SerialPortManager::portsDisconnected);
        m_list->devices.unplug(m_syspath);
        QVERIFY(departed.wait(10000));
        QVERIFY(!port->isOpen());
        verifySelectionCleared(port);
        verifyNothingLogged();
    }

    void unplugNeverOpenedPortClearsSelection()
    {
        SerialPort *port = plugAndSelect();
        QSignalSpy departed(m_list->ports(), &SerialPortManager::portsDisconnected);
        m_list->devices.unplug(m_syspath);
        QVERIFY(departed.wait(10000));
        verifySelectionCleared(port);
        verifyNothingLogged();
    }

    // Last: quitting empties the port list.
    void quitClosesOpenPortAndClearsSelection()
    {
        SerialPort *port = plugAndSelect();
        m_controller->openOrClosePort();
        QVERIFY(port->isOpen());

        m_list->ports()->closeAllForQuit();
        QVERIFY(!port->isOpen());
        verifySelectionCleared(port);
        verifyNothingLogged();
    }
};

QTEST_MAIN(TestControllerPort)
#include "tst_controllerport.moc"
