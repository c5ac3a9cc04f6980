// End to end: the upload button's action, the real avrdude beside the app, the simulated
// board on a pty, and avrdude's own words in the upload console.

#include "apppaths.h"
#include "dererivcontroller.h"
#include "intelhexwriter.h"
#include "lockholderprocess.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "simulatorprocess.h"
#include "systemlog.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int flashSize = 32 * 1024;
constexpr int uploadTimeoutMs = 60000;
const QString doneLine = QStringLiteral("avrdude done.  Thank you.");

bool endsWithDoneLine(const QString &text)
{
    return text.trimmed().endsWith(QLatin1Char('\n') + doneLine);
}

bool avrdudeEnded(const QPlainTextEdit &console)
{
    return QTest::qWaitFor([&console] { return endsWithDoneLine(console.toPlainText()); },
                           uploadTimeoutMs);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What the simulated Uno's flash holds after `data` was written at 0 and verified.
QByteArray flashHolding(const QByteArray &data)
{
    QByteArray flash(flashSize, char(0xFF));
    return flash.replace(0, data.size(), data);
}

// The simulated board on its pty, and the app's side of it: its port, selected in a
// controller whose console shows what avrdude writes. Destroyed in reverse: the
// controller lets go of the port before the port goes.
struct SimulatedUno
{
    SimulatorProcess board;
    std::unique_ptr<SerialPort> port;
    SerialPortManager ports;
    DerErerivController controller{AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports};
    QPlainTextEdit console;

    bool start()
    {
        if (!board.start())
            return false;
        port = std::make_unique<SerialPort>(QStringLiteral("simulated board"), board.ptyPath());
        controller.setReceivedDataTextView(&console);
        controller.setSerialPort(port.get());
        return true;
    }
    void choose(const QString &hexPath)
    {
        controller.setFileChooser([hexPath](QWidget *) { return hexPath; });
    }
};

} // namespace

class TestEndToEndUpload : public QObject
{
    Q_OBJECT

private slots:
    void uploadWritesFileIntoBoard_data()
    {
        QTest::addColumn<bool>("portHeldOpen");
        QTest::newRow("port closed") << false;
        // The user opened the port in the app before uploading: avrdude must still get
        // every reply of the board, and the port its own line back afterwards.
        QTest::newRow("port held open") << true;
    }

    void uploadWritesFileIntoBoard()
    {
        QFETCH(bool, portHeldOpen);
        QStringList log;
        const LogSink previous = setLogSink([&log](const QString &line) { log << line; });
        const auto restoreLog = qScopeGuard([&] { setLogSink(previous); });
        const int size = 7777; // a partial last page too
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray data = IntelHexWriter::randomFirmware(size);
        const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(IntelHexWriter::writeFile(hexPath, data));

        SimulatedUno uno;
        QVERIFY2(uno.start(), qPrintable(uno.board.errorString()));
        DerErerivController &controller = uno.controller;
        // The shipped catalogue's first profile is the Uno, the board simulated here.
        QVERIFY(controller.device());
        QCOMPARE(controller.device()->device_type(), QStringLiteral("atmega328p"));
        QCOMPARE(controller.device()->programmer(), QStringLiteral("arduino"));
        QCOMPARE(controller.device()->baud(), QStringLiteral("115200"));

        if (portHeldOpen) {
            controller.openOrClosePort();
            QVERIFY(uno.port->isOpen());
        }
        int chooserCalls = 0;
        controller.setFileChooser([&](QWidget *) {
            ++chooserCalls;
            return hexPath;
        });
        controller.sendFileButtonAction();
        QCOMPARE(chooserCalls, 1);

        QVERIFY2(avrdudeEnded(uno.console), qPrintable(uno.console.toPlainText()));
        const QString text = uno.console.toPlainText();
        QVERIFY2(text.contains(QStringLiteral("avrdude: %1 bytes of flash verified").arg(size)),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("avrdude: device signature = 0x1e950f")),
                 qPrintable(text));
        // Every hash mark arrives, though avrdude writes them a byte or two at a time.
        static const QRegularExpression bars(
            QStringLiteral("(Writing|Reading) \\| #{50} \\| 100%"));
        QCOMPARE(text.count(bars), 2);

        if (portHeldOpen) {
            QTRY_VERIFY(!uno.port->isReadingSuspended()); // the upload has ended
            QVERIFY(uno.port->isOpen());
            const int fd = ::open(uno.board.ptyPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            QVERIFY(fd >= 0);
            termios line{};
            QCOMPARE(tcgetattr(fd, &line), 0);
            ::close(fd);
            QCOMPARE(cfgetospeed(&line), speed_t(B19200)); // not avrdude's 115200
        }
        // Nothing of the board's replies reached the port's reader.
        for (const QString &line : std::as_const(log))
            QVERIFY2(!line.startsWith(QLatin1Char('<')), qPrintable(line));

        const QByteArray flash = uno.board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(uno.board.errorString()));
        QVERIFY(flash == flashHolding(data));
    }

    // The port held open in the window stands for the upload's lock while it is open;
    // closed in the middle of the upload, it leaves the board locked all the same, and
    // no other copy gets in until the upload has ended.
    void portClosedDuringTheUploadKeepsTheBoardLocked()
    {
        const int size = 7777;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(IntelHexWriter::writeFile(hexPath, IntelHexWriter::randomFirmware(size)));
        SimulatedUno uno;
        QVERIFY2(uno.start(), qPrintable(uno.board.errorString()));
        DerErerivController &controller = uno.controller;
        controller.openOrClosePort();
        QVERIFY(uno.port->isOpen());
        uno.choose(hexPath);
        controller.sendFileButtonAction();
        QVERIFY(controller.isUploadRunningOnSelectedPort());
        const QString node = uno.board.ptyPath();
        {
            const LockHolder other({node});
            QVERIFY2(other.said.startsWith("TakenElsewhere"), other.said.constData());
        }
        controller.openOrClosePort();
        QVERIFY(!uno.port->isOpen());
        QVERIFY(controller.isUploadRunningOnSelectedPort());
        {
            const LockHolder other({node});
            QCOMPARE(other.said, QByteArray("TakenElsewhere ") + QByteArray::number(::getpid()));
        }
        QVERIFY2(avrdudeEnded(uno.console), qPrintable(uno.console.toPlainText()));
        QVERIFY2(uno.console.toPlainText().contains(
                     QStringLiteral("avrdude: %1 bytes of flash verified").arg(size)),
                 qPrintable(uno.console.toPlainText()));
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());
        const LockHolder after({node});
        QCOMPARE(after.said, QByteArray("Held"));
    }

    // A file that a build is still writing, or a damaged one, never reaches avrdude,
    // which would write what it could read and report it verified. Once the file is
    // whole, the same press writes and verifies all of it.
    void incompleteFileIsRefusedThenTheWholeOneWritten_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("cut short") << "cut"
                                   << "Not uploading firmware.hex: it ends before its "
                                      "end-of-file record; is it still being built?";
        QTest::newRow("bad checksum")
            << "checksum"
            << "Not uploading firmware.hex: the checksum of line 3 is wrong; the file is damaged.";
    }
    void incompleteFileIsRefusedThenTheWholeOneWritten()
    {
        QFETCH(QString, fault);
        QFETCH(QString, refusal);
        const int size = 1200;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray data = IntelHexWriter::randomFirmware(size);
        const QByteArray whole = IntelHexWriter::toHex(data);
        QByteArray broken = whole;
        if (fault == QLatin1String("cut")) {
            broken.truncate(640 / 16 * 44); // 40 whole records, as a build leaves it
        } else {
            const qsizetype third = broken.indexOf('\n', broken.indexOf('\n') + 1) + 1;
            broken[third + 9] = broken[third + 9] == '0' ? '1' : '0'; // its first data digit
        }
        const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(writeFile(hexPath, broken));

        SimulatedUno uno;
        QVERIFY2(uno.start(), qPrintable(uno.board.errorString()));
        DerErerivController &controller = uno.controller;
        uno.choose(hexPath);
        QSignalSpy said(&controller, &DerErerivController::messageSaid);

        controller.sendFileButtonAction();
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.constFirst().constFirst().toString(), refusal);
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
        QCOMPARE(uno.console.toPlainText(), QString());

        QVERIFY(writeFile(hexPath, whole));
        controller.sendFileButtonAction();
        QVERIFY2(avrdudeEnded(uno.console), qPrintable(uno.console.toPlainText()));
        const QString text = uno.console.toPlainText();
        QVERIFY2(text.contains(QStringLiteral("avrdude: %1 bytes of flash verified").arg(size)),
                 qPrintable(text));
        QCOMPARE(said.size(), 1);
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());
        const QByteArray flash = uno.board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(uno.board.errorString()));
        QVERIFY(flash == flashHolding(data));
    }

    // What Arduino's export writes beside the sketch, the sketch with Optiboot in one file,
    // and a sketch one byte too large for the Uno reach avrdude never; Blink itself, built
    // with avr-gcc, is written and verified after them. The limit is the shipped Uno's.
    void imagePastTheSketchSpaceIsRefusedThenTheSketchWritten_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("with the bootloader")
            << "Blink.ino.with_bootloader.hex"
            << "Not uploading Blink.ino.with_bootloader.hex: it also holds a bootloader (data at "
               "0x7E00, past the 32256 bytes an Arduino Uno's sketch may use); choose "
               "Blink.ino.hex.";
        QTest::newRow("one byte too large")
            << "large.hex"
            << "Not uploading large.hex: it is 32257 bytes, more than the 32256 bytes an Arduino "
               "Uno's sketch may use.";
    }
    void imagePastTheSketchSpaceIsRefusedThenTheSketchWritten()
    {
        QFETCH(QString, name);
        QFETCH(QString, refusal);
        QFile sketchFile(QStringLiteral(DERERIV_BLINK_DIR "/uno/Blink.ino.hex"));
        QFile optiboot(QStringLiteral("/usr/share/arduino/hardware/arduino/avr/bootloaders/"
                                      "optiboot/optiboot_atmega328.hex"));
        if (!sketchFile.open(QIODevice::ReadOnly))
            QSKIP("no Blink built with avr-gcc: install gcc-avr, avr-libc and binutils-avr");
        if (!optiboot.open(QIODevice::ReadOnly))
            QSKIP("no Optiboot image: install arduino-core-avr");
        const QByteArray sketch = sketchFile.readAll();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath(QStringLiteral("Blink.ino.hex")), sketch));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("Blink.ino.with_bootloader.hex")),
                          sketch.left(sketch.lastIndexOf(":00000001FF")) + optiboot.readAll()));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("large.hex")),
                          IntelHexWriter::toHex(QByteArray(32257, 0))));

        SimulatedUno uno;
        QVERIFY2(uno.start(), qPrintable(uno.board.errorString()));
        DerErerivController &controller = uno.controller;
        uno.choose(dir.filePath(name));
        QSignalSpy said(&controller, &DerErerivController::messageSaid);

        controller.sendFileButtonAction();
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.constFirst().constFirst().toString(), refusal);
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
        QCOMPARE(uno.console.toPlainText(), QString());

        uno.choose(dir.filePath(QStringLiteral("Blink.ino.hex")));
        controller.sendFileButtonAction();
        QVERIFY2(avrdudeEnded(uno.console), qPrintable(uno.console.toPlainText()));
        QVERIFY2(uno.console.toPlainText().contains(QStringLiteral(" bytes of flash verified")),
                 qPrintable(uno.console.toPlainText()));
        QCOMPARE(said.size(), 1);
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());
        const QByteArray flash = uno.board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(uno.board.errorString()));
        // The sketch's first bytes, its reset vector, are in place.
        QCOMPARE(flash.left(4), QByteArray::fromHex(sketch.mid(9, 8)));
    }
};

QTEST_MAIN(TestEndToEndUpload)
#include "tst_e2eupload.moc"
