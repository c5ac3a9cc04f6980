// The upload action with a profile whose board is reset by a 1200-baud touch: a Leonardo
// on a umockdev testbed (the test runs under umockdev-wrapper), the real avrdude beside
// the app writing its bootloader, the simulated Caterina.

#include "apppaths.h"
#include "bootloadertouch.h"
#include "dererivcontroller.h"
#include "intelhexwriter.h"
#include "mockdevices.h"
#include "portlisting.h"
#include "processprobes.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "touchboard.h"

#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

namespace {

constexpr int flashSize = 32 * 1024;
const QString doneLine = QStringLiteral("avrdude done.  Thank you.");

} // namespace

class TestControllerTouch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    std::unique_ptr<DerErerivController> m_controller;
    QPlainTextEdit m_console;
    QStringList m_log;
    LogSink m_previous;
    QTemporaryDir m_dir;
    int m_nextSocket = 1;

    TouchBoard::Options freshBoard(TouchBoard::Kind kind)
    {
        return TouchBoard::inSocket(m_nextSocket++, kind);
    }

    // Plugs the board in, selects its sketch's port (opened in the app, if asked) and
    // presses Upload for data.
    SerialPort *pressUpload(TouchBoard &board, const QByteArray &data, bool portHeldOpen = false)
    {
        board.plug();
        SerialPort *sketch = waitUntilListed(*m_ports, board.sketchNode().mid(5));
        if (!sketch)
            return nullptr;
        m_controller->setSerialPort(sketch);
        if (portHeldOpen) {
            m_controller->openOrClosePort();
            if (!QTest::qWaitFor([sketch] { return sketch->isOpen(); }))
                return nullptr;
        }
        const QString hex = m_dir.filePath(QStringLiteral("leonardo.hex"));
        if (!IntelHexWriter::writeFile(hex, data))
            return nullptr;
        m_controller->setFileChooser([hex](QWidget *) { return hex; });
        m_log.clear();
        m_controller->sendFileButtonAction();
        return sketch;
    }

    QString resetting(const TouchBoard &board) const
    {
        return QStringLiteral("Resetting the board on %1 into its bootloader…")
            .arg(board.sketchNode().mid(5));
    }

    BootloaderTouch *touch() const { return m_controller->findChild<BootloaderTouch *>(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
        m_devices = std::make_unique<MockDevices>();
        m_ports = std::make_unique<SerialPortManager>();
        m_controller = std::make_unique<DerErerivController>(
            AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_ports.get());
        m_controller->setReceivedDataTextView(&m_console);
        const std::vector<Device> &profiles = m_controller->availableDevices();
        const auto leonardo = std::find_if(profiles.begin(), profiles.end(), [](const Device &d) {
            return d.name() == QLatin1String("Arduino Leonardo");
        });
        QVERIFY(leonardo != profiles.end());
        m_controller->setDeviceIndex(int(leonardo - profiles.begin()));
        QCOMPARE(m_controller->device()->reset(), Device::Reset::Touch1200);
    }
    void cleanupTestCase()
    {
        m_controller.reset();
        m_ports.reset();
        m_devices.reset();
        setLogSink(m_previous);
    }
    void cleanup()
    {
        m_controller->setSerialPort(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(childProcesses(::getpid(), "avrdude"), QList<qint64>{}, 10000);
        QTRY_COMPARE(m_controller->runningUploadPorts(), QStringList{});
    }

    // Touch, the bootloader's port followed, the flash equal to the file, the sketch's
    // port back and selected again. A port the user holds open would keep DTR up through
    // the touch, so the upload closes it first.
    void leonardoFlashesThroughTheTouch_data()
    {
        QTest::addColumn<bool>("portHeldOpen");
        QTest::newRow("port closed") << false;
        QTest::newRow("port held open") << true;
    }

    void leonardoFlashesThroughTheTouch()
    {
        QFETCH(bool, portHeldOpen);
        TouchBoard board(*m_devices, freshBoard(TouchBoard::Kind::Leonardo));
        QSignalSpy back(&board, &TouchBoard::sketchBack);
        QSignalSpy reset(&board, &TouchBoard::wasReset);
        const QByteArray data = IntelHexWriter::randomFirmware(6000);
        const int doneBefore = m_console.toPlainText().count(doneLine);
        SerialPort *sketch = pressUpload(board, data, portHeldOpen);
        QVERIFY(sketch);
        QCOMPARE(m_log.value(0), resetting(board));
        QCOMPARE(m_controller->runningUploadPorts(), QStringList{sketch->name()});
        QVERIFY(m_controller->isUploadRunningOnSelectedPort());
        // The sketch's port leaving is the reset: it stays selected, and being written.
        QVERIFY(reset.wait(3000));
        QTRY_VERIFY(!m_ports->availablePorts().contains(sketch));
        QCOMPARE(m_controller->serialPort(), sketch);
        QVERIFY(m_controller->isUploadRunningOnSelectedPort());

        QTRY_COMPARE_WITH_TIMEOUT(m_console.toPlainText().count(doneLine), doneBefore + 1, 60000);
        const QString console = m_console.toPlainText();
        QVERIFY2(console.contains(QStringLiteral("6000 bytes of flash verified")),
                 qPrintable(console));
        QVERIFY2(console.contains(QStringLiteral(": ") + board.bootloaderNode()),
                 qPrintable(console)); // avrdude's "Using Port"
        QCOMPARE(board.resets(), 1);

        QVERIFY(back.size() == 1 || back.wait(15000));
        QTRY_VERIFY(m_ports->availablePorts().contains(sketch));
        QCOMPARE(m_controller->serialPort(), sketch);
        QByteArray expected(flashSize, char(0xFF));
        QVERIFY(board.flash() == expected.replace(0, data.size(), data));
    }

    // Nothing comes: the sentence, and no avrdude.
    void boardThatNeverComesBack()
    {
        TouchBoard board(*m_devices, freshBoard(TouchBoard::Kind::NeverComesBack));
        const QString before = m_console.toPlainText();
        SerialPort *sketch = pressUpload(board, IntelHexWriter::randomFirmware(100));
        QVERIFY(sketch);
        const QString sentence =
            QStringLiteral("The board on %1 did not come back in its bootloader within 10 s: "
                           "press its reset button twice, then Upload again.")
                .arg(sketch->name());
        QTRY_VERIFY_WITH_TIMEOUT(m_log.contains(sentence), 15000);
        QCOMPARE(m_log, (QStringList{resetting(board), sentence}));
        QCOMPARE(m_controller->runningUploadPorts(), QStringList{});
        QCOMPARE(m_controller->serialPort(), nullptr); // gone, as the touch is over
        QCOMPARE(m_console.toPlainText(), before);
        QCOMPARE(childProcesses(::getpid(), "avrdude"), QList<qint64>{});
    }

    // Stop during the wait ends it: no avrdude, and the touch lets the port list go. The
    // absent sketch's port is let go too, and selected again when it comes back.
    void stopDuringTheWait()
    {
        TouchBoard::Options options = freshBoard(TouchBoard::Kind::Leonardo);
        options.enumerationMs = 1500;
        options.bootloaderIdleMs = 500;
        TouchBoard board(*m_devices, options);
        QSignalSpy reset(&board, &TouchBoard::wasReset);
        QSignalSpy back(&board, &TouchBoard::sketchBack);
        const QString before = m_console.toPlainText();
        SerialPort *sketch = pressUpload(board, IntelHexWriter::randomFirmware(100));
        QVERIFY(sketch);
        QVERIFY(reset.wait(3000));
        QTRY_VERIFY(!m_ports->availablePorts().contains(sketch));
        QCOMPARE(m_controller->runningUploadPorts(), QStringList{sketch->name()});
        QVERIFY(m_controller->isUploadRunningOnSelectedPort()); // Stop is offered
        m_controller->stopUpload();
        QCOMPARE(m_log.last(), QStringLiteral("Upload to %1 stopped.").arg(sketch->name()));
        QCOMPARE(m_controller->runningUploadPorts(), QStringList{});
        // The job's touch has ended with it, and goes with it.
        QVERIFY(!touch() || touch()->state() == BootloaderTouch::State::Idle);
        QCOMPARE(m_controller->serialPort(), nullptr);
        QVERIFY(back.size() == 1 || back.wait(10000)); // the bootloader came and went unused
        QTRY_COMPARE(m_controller->serialPort(), sketch);
        QCOMPARE(m_console.toPlainText(), before);
    }
};

QTEST_MAIN(TestControllerTouch)
#include "tst_controllertouch.moc"
