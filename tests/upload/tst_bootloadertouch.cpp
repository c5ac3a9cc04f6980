// The 1200-baud touch against a Leonardo on a umockdev testbed (the test runs under
// umockdev-wrapper): the board re-enumerates into its bootloader, the simulated Caterina,
// and the real avrdude flashes it there.

#include "boards.h"
#include "bootloadertouch.h"
#include "intelhexwriter.h"
#include "mockdevices.h"
#include "portlisting.h"
#include "processrun.h"
#include "serialport.h"
#include "serialportinfo.h"
#include "serialportmanager.h"
#include "touchboard.h"
#include "uniquefd.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <utility>

using namespace std::chrono_literals;

namespace {

constexpr int flashSize = 32 * 1024;

// What the window's upload gives avrdude for a Leonardo, with -P naming the bootloader.
ProcessRun flashWithAvrdude(const QString &node, const QString &hexPath)
{
    return runProcess(QStringLiteral("/usr/bin/avrdude"),
                      {QStringLiteral("-C/etc/avrdude.conf"), QStringLiteral("-v"),
                       QStringLiteral("-patmega32u4"), QStringLiteral("-cavr109"),
                       QStringLiteral("-P") + node, QStringLiteral("-b57600"), QStringLiteral("-D"),
                       QStringLiteral("-Uflash:w:") + hexPath + QStringLiteral(":i")},
                      90000);
}

// Sets a node's speed and hang-up on close, as a program before the touch left them.
bool setLine(const QByteArray &node, speed_t speed, bool hangUp)
{
    const UniqueFd fd(::open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios line{};
    if (!fd || ::tcgetattr(fd.get(), &line) != 0)
        return false;
    ::cfsetispeed(&line, speed);
    ::cfsetospeed(&line, speed);
    line.c_cflag = hangUp ? line.c_cflag | HUPCL : line.c_cflag & ~tcflag_t(HUPCL);
    return ::tcsetattr(fd.get(), TCSANOW, &line) == 0;
}

// A node's speed and whether it hangs up on close, as the next program finds them.
std::pair<speed_t, bool> lineOf(const QByteArray &node)
{
    const UniqueFd fd(::open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios line{};
    if (!fd || ::tcgetattr(fd.get(), &line) != 0)
        return {};
    return {::cfgetospeed(&line), (line.c_cflag & HUPCL) != 0};
}

// The port that the spy's first signal carried.
SerialPort *firstPort(const QSignalSpy &spy)
{
    const QVariant argument = spy.first().first();
    return argument.canConvert<QObject *>()
               ? qobject_cast<SerialPort *>(argument.value<QObject *>())
               : nullptr;
}

// One board, its sketch's port listed, and a touch with an ear on everything either tells.
struct Round
{
    Round(MockDevices &devices, SerialPortManager *ports, const TouchBoard::Options &options)
        : board(devices, options), touch(ports)
    {
        board.plug();
        sketch = waitUntilListed(*ports, board.sketchNode().mid(5));
    }

    TouchBoard board;
    SerialPort *sketch = nullptr;
    BootloaderTouch touch;
    QSignalSpy found{&touch, &BootloaderTouch::bootloaderFound};
    QSignalSpy timedOut{&touch, &BootloaderTouch::timedOut};
    QSignalSpy failed{&touch, &BootloaderTouch::touchFailed};
    QSignalSpy reset{&board, &TouchBoard::wasReset};
    QSignalSpy back{&board, &TouchBoard::sketchBack};

    int outcomes() const { return int(found.size() + timedOut.size() + failed.size()); }
    bool sketchCameBack() { return back.size() == 1 || back.wait(10000); }
};

} // namespace

class TestBootloaderTouch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    QTemporaryDir m_dir;
    int m_nextSocket = 1;

    // A board of its own for each test: a USB socket and nodes no other test used, so
    // that nothing one test left behind is listed as another's.
    TouchBoard::Options freshBoard(TouchBoard::Kind kind)
    {
        return TouchBoard::inSocket(m_nextSocket++, kind);
    }

    // A plain adapter in a socket of its own.
    QString plugAdapter(const QString &name, int minor, bool usbPathKnown = true)
    {
        MockDevices::UsbBoard adapter = Boards::ch340(name, minor);
        adapter.usbSocket = 50 + minor;
        adapter.usbDeviceTyped = usbPathKnown;
        const QString syspath = m_devices->addUsbBoard(adapter);
        m_devices->announce(syspath, "add");
        return syspath;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<SerialPort *>();
        QVERIFY(m_dir.isValid());
        m_devices = std::make_unique<MockDevices>();
        m_ports = std::make_unique<SerialPortManager>();
    }
    void cleanupTestCase()
    {
        m_ports.reset();
        m_devices.reset();
    }

    // The whole round: touch, the bootloader's port found, avrdude flashes it, the board
    // goes back to its sketch with the file in flash.
    void touchFindsTheBootloaderAndAvrdudeFlashesIt()
    {
        Round round(*m_devices, m_ports.get(), freshBoard(TouchBoard::Kind::Leonardo));
        QVERIFY(round.sketch);
        round.touch.start(round.sketch);
        QCOMPARE(round.touch.state(), BootloaderTouch::State::Touching);
        QCOMPARE(round.touch.sketchPort(), round.sketch);
        QVERIFY(round.found.wait(5000));
        QCOMPARE(round.board.resets(), 1);
        SerialPort *bootloader = firstPort(round.found);
        QCOMPARE(bootloader->path(), round.board.bootloaderNode());
        QCOMPARE(round.touch.state(), BootloaderTouch::State::Idle);
        QVERIFY(!m_ports->availablePorts().contains(round.sketch));

        const QByteArray data = IntelHexWriter::randomFirmware(5001);
        const QString hex = m_dir.filePath(QStringLiteral("leonardo.hex"));
        QVERIFY(IntelHexWriter::writeFile(hex, data));
        const ProcessRun run = flashWithAvrdude(bootloader->path(), hex);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("5001 bytes of flash verified")),
                 qPrintable(run.output));

        QVERIFY(round.sketchCameBack());
        QVERIFY(waitUntilListed(*m_ports, round.sketch->name()) == round.sketch);
        QByteArray expected(flashSize, char(0xFF));
        QVERIFY(round.board.flash() == expected.replace(0, data.size(), data));
        QCOMPARE(round.board.resets(), 1);
        QCOMPARE(round.outcomes(), 1);
    }

    // Where the bootloader takes the sketch's own node, as when nothing held it.
    void sameNodeComingBackIsTaken()
    {
        TouchBoard::Options options = freshBoard(TouchBoard::Kind::Leonardo);
        options.bootloaderName = options.sketchName;
        options.bootloaderMinor = options.sketchMinor;
        options.bootloaderIdleMs = 500;
        Round round(*m_devices, m_ports.get(), options);
        QVERIFY(round.sketch);
        round.touch.start(round.sketch);
        QVERIFY(round.found.wait(5000));
        QCOMPARE(firstPort(round.found), round.sketch);
        QVERIFY(round.sketchCameBack());
    }

    // Nothing comes: the board has no such bootloader, or went away for good. The wait
    // ends at its bound and takes nothing, the other ports included.
    void noBootloaderTimesOut_data()
    {
        QTest::addColumn<TouchBoard::Kind>("kind");
        QTest::addColumn<bool>("sketchStays");
        QTest::newRow("never comes back") << TouchBoard::Kind::NeverComesBack << false;
        QTest::newRow("ignores the touch") << TouchBoard::Kind::IgnoresTouch << true;
    }

    void noBootloaderTimesOut()
    {
        QFETCH(TouchBoard::Kind, kind);
        QFETCH(bool, sketchStays);
        Round round(*m_devices, m_ports.get(), freshBoard(kind));
        QVERIFY(round.sketch);
        const QByteArray node = QFile::encodeName(round.sketch->path());
        QVERIFY(setLine(node, B19200, false));
        round.touch.setTimeout(1500ms);
        QElapsedTimer clock;
        clock.start();
        round.touch.start(round.sketch);
        QVERIFY(round.timedOut.wait(5000));
        QVERIFY(clock.elapsed() >= 1400);
        QCOMPARE(round.outcomes(), 1);
        QCOMPARE(round.touch.state(), BootloaderTouch::State::Idle);
        QCOMPARE(m_ports->availablePorts().contains(round.sketch), sketchStays);
        QCOMPARE(round.board.resets(), sketchStays ? 0 : 1);
        if (sketchStays) // put back as it was, for the next program that opens it
            QTRY_COMPARE(lineOf(node), (std::pair{speed_t(B19200), false}));
    }

    // Ports that were there before the touch are never the bootloader's, even when they
    // leave and come again during the wait; of newcomers elsewhere, a lone one is taken,
    // two are none, and one on the sketch's path beats them.
    void whichNewcomerIsTaken_data()
    {
        QTest::addColumn<TouchBoard::Kind>("kind");
        QTest::addColumn<int>("newcomers");    // adapters plugged in other sockets
        QTest::addColumn<bool>("replugOld");   // the adapter there before leaves and comes again
        QTest::addColumn<QString>("expected"); // the port taken: "board" or none
        QTest::addColumn<int>("enumerationMs"); // from the touch to the board's bootloader
        QTest::newRow("old port comes again")
            << TouchBoard::Kind::NeverComesBack << 0 << true << QString() << 100;
        QTest::newRow("a lone newcomer elsewhere")
            << TouchBoard::Kind::NeverComesBack << 1 << false << QString() << 100;
        QTest::newRow("two newcomers elsewhere")
            << TouchBoard::Kind::NeverComesBack << 2 << false << QString() << 100;
        QTest::newRow("two elsewhere and the board's own")
            << TouchBoard::Kind::Leonardo << 2 << false << "board" << 100;
        // A CH340 (1a86:7523) that enumerates first is a stranger: the wait goes on.
        QTest::newRow("a stranger long before the board")
            << TouchBoard::Kind::Leonardo << 1 << false << "board" << 1500;
    }

    void whichNewcomerIsTaken()
    {
        QFETCH(TouchBoard::Kind, kind);
        QFETCH(int, newcomers);
        QFETCH(bool, replugOld);
        QFETCH(QString, expected);
        QFETCH(int, enumerationMs);
        static int adapterMinor = 100;
        const int oldMinor = adapterMinor++;
        const QString oldName = QStringLiteral("ttyUSB%1").arg(oldMinor);
        const QString oldSyspath = plugAdapter(oldName, oldMinor);
        QVERIFY(waitUntilListed(*m_ports, oldName));

        TouchBoard::Options options = freshBoard(kind);
        options.bootloaderIdleMs = 500;
        options.enumerationMs = enumerationMs;
        Round round(*m_devices, m_ports.get(), options);
        QVERIFY(round.sketch);
        round.touch.setTimeout(std::chrono::milliseconds(enumerationMs) + 2000ms);
        round.touch.start(round.sketch);
        QVERIFY(round.reset.wait(3000));

        if (replugOld) {
            // Its uevents only: umockdev cannot make a node again once it was removed.
            m_devices->announce(oldSyspath, "remove");
            QTRY_VERIFY(!listedPort(*m_ports, oldName));
            m_devices->announce(oldSyspath, "add");
        }
        QStringList newNames;
        QList<QString> syspaths;
        for (int i = 0; i < newcomers; ++i) {
            const int minor = adapterMinor++;
            newNames << QStringLiteral("ttyUSB%1").arg(minor);
            syspaths << plugAdapter(newNames.last(), minor);
        }
        QTRY_COMPARE_WITH_TIMEOUT(round.outcomes(), 1, 5000);
        if (expected.isEmpty()) {
            QCOMPARE(round.timedOut.size(), 1);
        } else {
            QCOMPARE(round.found.size(), 1);
            const QString taken = firstPort(round.found)->path();
            QCOMPARE(taken, round.board.bootloaderNode());
        }
        for (const QString &syspath : std::as_const(syspaths))
            m_devices->unplug(syspath);
        m_devices->unplug(oldSyspath);
        if (kind == TouchBoard::Kind::Leonardo)
            QVERIFY(round.sketchCameBack());
    }

    // Where no USB path is known for the sketch (its USB device's record tells no type,
    // as where sysfs cannot be read there, and only udev's properties give the ids), a
    // newcomer counts by the profile's ids alone: a lone one that fits is taken once it
    // has settled; a stranger (a CH340, 1a86:7523) is never taken, with a path of its own
    // or none, and the wait goes on for the board.
    void withoutAUsbPathTheProfilesIdsDecide_data()
    {
        QTest::addColumn<TouchBoard::Kind>("kind");
        QTest::addColumn<QStringList>("profileIds");
        QTest::addColumn<int>("stranger"); // 0 none, 1 a CH340 with its USB path, 2 without
        QTest::addColumn<bool>("boardTaken");
        const QStringList leonardo{"2341:0036", "2341:8036", "2a03:0036", "2a03:8036"};
        QTest::newRow("the board alone") << TouchBoard::Kind::Leonardo << leonardo << 0 << true;
        QTest::newRow("ids the profile does not list")
            << TouchBoard::Kind::Leonardo << QStringList{"2341:0043"} << 0 << false;
        QTest::newRow("a stranger with a path, first")
            << TouchBoard::Kind::Leonardo << leonardo << 1 << true;
        QTest::newRow("a stranger without a path, first")
            << TouchBoard::Kind::Leonardo << leonardo << 2 << true;
        QTest::newRow("a stranger without a path, and no board")
            << TouchBoard::Kind::NeverComesBack << leonardo << 2 << false;
    }
    void withoutAUsbPathTheProfilesIdsDecide()
    {
        QFETCH(TouchBoard::Kind, kind);
        QFETCH(QStringList, profileIds);
        QFETCH(int, stranger);
        QFETCH(bool, boardTaken);
        TouchBoard::Options options = freshBoard(kind);
        options.usbPathKnown = false;
        options.bootloaderIdleMs = 2000; // there until it has settled, and some time after
        // Long enough for a stranger to settle, had it counted.
        options.enumerationMs = stranger > 0 ? 1500 : 300;
        Round round(*m_devices, m_ports.get(), options);
        QVERIFY(round.sketch);
        const SerialPortInfo sketchInfo = m_ports->portInfo(round.sketch);
        QCOMPARE(sketchInfo.usbPath(), QString());
        QCOMPARE(sketchInfo.vendorId() + u':' + sketchInfo.productId(),
                 QStringLiteral("2341:8036"));
        round.touch.setTimeout(3000ms);
        round.touch.start(round.sketch, profileIds);
        QVERIFY(round.reset.wait(3000));

        static int strangerMinor = 200;
        QString strangerSyspath;
        if (stranger > 0) {
            const int minor = strangerMinor++;
            const QString name = QStringLiteral("ttyUSB%1").arg(minor);
            strangerSyspath = plugAdapter(name, minor, stranger == 1);
            SerialPort *adapter = waitUntilListed(*m_ports, name);
            QVERIFY(adapter);
            QCOMPARE(m_ports->portInfo(adapter).usbPath().isEmpty(), stranger == 2);
        }
        QTRY_COMPARE_WITH_TIMEOUT(round.outcomes(), 1, 6000);
        if (boardTaken) {
            QCOMPARE(round.found.size(), 1);
            QCOMPARE(firstPort(round.found)->path(), round.board.bootloaderNode());
            QCOMPARE(m_ports->portInfo(firstPort(round.found)).usbPath(), QString());
        } else {
            QCOMPARE(round.timedOut.size(), 1);
        }
        if (!strangerSyspath.isEmpty())
            m_devices->unplug(strangerSyspath);
        if (kind == TouchBoard::Kind::Leonardo)
            QVERIFY(round.sketchCameBack());
    }

    // Stop or Quit during the wait: nothing more is told, even when the bootloader then comes.
    void cancelDuringTheWait()
    {
        TouchBoard::Options options = freshBoard(TouchBoard::Kind::Leonardo);
        options.enumerationMs = 800;
        options.bootloaderIdleMs = 500;
        Round round(*m_devices, m_ports.get(), options);
        QVERIFY(round.sketch);
        round.touch.setTimeout(1500ms);
        QSignalSpy listed(&round.board, &TouchBoard::bootloaderListed);
        round.touch.start(round.sketch);
        QVERIFY(round.reset.wait(3000));
        QTRY_COMPARE(round.touch.state(), BootloaderTouch::State::Waiting);
        round.touch.cancel();
        QCOMPARE(round.touch.state(), BootloaderTouch::State::Idle);
        QCOMPARE(round.touch.sketchPort(), nullptr);
        QVERIFY(listed.wait(3000));
        QVERIFY(waitUntilListed(*m_ports, round.board.bootloaderNode().mid(5)));
        QTest::qWait(2000); // past the deadline
        QCOMPARE(round.outcomes(), 0);
        QVERIFY(round.sketchCameBack());
    }

    // A serial monitor at its own speed opens and closes the sketch's port: no reset.
    // Only a close at 1200 baud is the touch.
    void serialMonitorDoesNotResetTheBoard()
    {
        Round round(*m_devices, m_ports.get(), freshBoard(TouchBoard::Kind::Leonardo));
        SerialPort *sketch = round.sketch;
        QVERIFY(sketch);
        for (int i = 0; i < 3; ++i) {
            sketch->setBaudRate(9600);
            sketch->open();
            QTRY_VERIFY(sketch->isOpen());
            QTest::qWait(50);
            sketch->close();
            QTest::qWait(100);
        }
        QCOMPARE(round.board.resets(), 0);
        QCOMPARE(round.board.phase(), TouchBoard::Phase::Sketch);
        QVERIFY(m_ports->availablePorts().contains(sketch));
    }

    // The node cannot be opened: said at once, with the system's reason, and no wait.
    void touchThatCannotOpenFails()
    {
        SerialPort ghost(QStringLiteral("ttyGHOST"), QStringLiteral("/dev/ttyGHOST"));
        BootloaderTouch touch(m_ports.get());
        QSignalSpy failed(&touch, &BootloaderTouch::touchFailed);
        QSignalSpy timedOut(&touch, &BootloaderTouch::timedOut);
        touch.start(&ghost);
        QVERIFY(failed.wait(3000));
        QCOMPARE(failed.first().first().toString(), QString::fromLocal8Bit(std::strerror(ENOENT)));
        QCOMPARE(touch.state(), BootloaderTouch::State::Idle);
        QTest::qWait(200);
        QCOMPARE(timedOut.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestBootloaderTouch)
#include "tst_bootloadertouch.moc"
