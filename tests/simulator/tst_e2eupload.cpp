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

        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));

        // Destroyed in reverse: the controller lets go of the port before the port goes.
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        SerialPortManager ports;
        DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports);
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);

        // The shipped catalogue's first profile is the Uno, the board simulated here.
        QVERIFY(controller.device());
        QCOMPARE(controller.device()->device_type(), QStringLiteral("atmega328p"));
        QCOMPARE(controller.device()->programmer(), QStringLiteral("arduino"));
        QCOMPARE(controller.device()->baud(), QStringLiteral("115200"));

        controller.setSerialPort(&port);
        if (portHeldOpen) {
            controller.openOrClosePort();
            QVERIFY(port.isOpen());
        }
        int chooserCalls = 0;
        controller.setFileChooser([&](QWidget *) {
            ++chooserCalls;
            return hexPath;
        });
        controller.sendFileButtonAction();
        QCOMPARE(chooserCalls, 1);

        QTRY_VERIFY2_WITH_TIMEOUT(endsWithDoneLine(console.toPlainText()),
                                  qPrintable(console.toPlainText()), uploadTimeoutMs);
        const QString text = console.toPlainText();
        QVERIFY2(text.contains(QStringLiteral("avrdude: %1 bytes of flash verified").arg(size)),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("avrdude: device signature = 0x1e950f")),
                 qPrintable(text));
        // Every hash mark arrives, though avrdude writes them a byte or two at a time.
        static const QRegularExpression bars(
            QStringLiteral("(Writing|Reading) \\| #{50} \\| 100%"));
        QCOMPARE(text.count(bars), 2);

        if (portHeldOpen) {
            QTRY_VERIFY(!port.isReadingSuspended()); // the upload has ended
            QVERIFY(port.isOpen());
            const int fd = ::open(board.ptyPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            QVERIFY(fd >= 0);
            termios line{};
            QCOMPARE(tcgetattr(fd, &line), 0);
            ::close(fd);
            QCOMPARE(cfgetospeed(&line), speed_t(B19200)); // not avrdude's 115200
        }
        // Nothing of the board's replies reached the port's reader.
        for (const QString &line : std::as_const(log))
            QVERIFY2(!line.startsWith(QLatin1Char('<')), qPrintable(line));

        const QByteArray flash = board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        QByteArray expected(flashSize, char(0xFF));
        expected.replace(0, data.size(), data);
        QVERIFY(flash == expected);
    }

    // The port held open in the window stands for the upload's lock while it is open;
    // closed in the middle of the upload, it leaves the board locked all the same, and
    // no other copy gets in until the upload has ended.
    void portClosedDuringTheUploadKeepsTheBoardLocked()
    {
        const int size = 7777;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray data = IntelHexWriter::randomFirmware(size);
        const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(IntelHexWriter::writeFile(hexPath, data));
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        SerialPortManager ports;
        DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports);
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);
        controller.setSerialPort(&port);
        controller.openOrClosePort();
        QVERIFY(port.isOpen());
        controller.setFileChooser([&](QWidget *) { return hexPath; });
        controller.sendFileButtonAction();
        QVERIFY(controller.isUploadRunningOnSelectedPort());
        {
            const LockHolder other({board.ptyPath()});
            QVERIFY2(other.said.startsWith("TakenElsewhere"), other.said.constData());
        }
        controller.openOrClosePort();
        QVERIFY(!port.isOpen());
        QVERIFY(controller.isUploadRunningOnSelectedPort());
        {
            const LockHolder other({board.ptyPath()});
            QCOMPARE(other.said, QByteArray("TakenElsewhere ") + QByteArray::number(::getpid()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(endsWithDoneLine(console.toPlainText()),
                                  qPrintable(console.toPlainText()), uploadTimeoutMs);
        QVERIFY2(console.toPlainText().contains(
                     QStringLiteral("avrdude: %1 bytes of flash verified").arg(size)),
                 qPrintable(console.toPlainText()));
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());
        const LockHolder after({board.ptyPath()});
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
        const auto write = [&hexPath](const QByteArray &bytes) {
            QFile file(hexPath);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        QVERIFY(write(broken));

        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        SerialPortManager ports;
        DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports);
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);
        controller.setSerialPort(&port);
        controller.setFileChooser([&](QWidget *) { return hexPath; });
        QSignalSpy said(&controller, &DerErerivController::messageSaid);

        controller.sendFileButtonAction();
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.constFirst().constFirst().toString(), refusal);
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
        QCOMPARE(console.toPlainText(), QString());

        QVERIFY(write(whole));
        controller.sendFileButtonAction();
        QTRY_VERIFY2_WITH_TIMEOUT(endsWithDoneLine(console.toPlainText()),
                                  qPrintable(console.toPlainText()), uploadTimeoutMs);
        const QString text = console.toPlainText();
        QVERIFY2(text.contains(QStringLiteral("avrdude: %1 bytes of flash verified").arg(size)),
                 qPrintable(text));
        QCOMPARE(said.size(), 1);
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());
        const QByteArray flash = board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        QByteArray expected(flashSize, char(0xFF));
        expected.replace(0, data.size(), data);
        QVERIFY(flash == expected);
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
        const auto write = [&dir](const QString &file, const QByteArray &bytes) {
            QFile out(dir.filePath(file));
            return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
        };
        QVERIFY(write(QStringLiteral("Blink.ino.hex"), sketch));
        QVERIFY(write(QStringLiteral("Blink.ino.with_bootloader.hex"),
                      sketch.left(sketch.lastIndexOf(":00000001FF")) + optiboot.readAll()));
        QVERIFY(write(QStringLiteral("large.hex"), IntelHexWriter::toHex(QByteArray(32257, 0))));

        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        SerialPort port(QStringLiteral("simulated board"), board.ptyPath());
        SerialPortManager ports;
        DerErerivController controller(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports);
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);
        controller.setSerialPort(&port);
        QString chosen = dir.filePath(name);
        controller.setFileChooser([&](QWidget *) { return chosen; });
        QSignalSpy said(&controller, &DerErerivController::messageSaid);

        controller.sendFileButtonAction();
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.constFirst().constFirst().toString(), refusal);
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
        QCOMPARE(console.toPlainText(), QString());

        chosen = dir.filePath(QStringLiteral("Blink.ino.hex"));
        controller.sendFileButtonAction();
        QTRY_VERIFY2_WITH_TIMEOUT(endsWithDoneLine(console.toPlainText()),
                                  qPrintable(console.toPlainText()), uploadTimeoutMs);
        QVERIFY2(console.toPlainText().contains(QStringLiteral(" bytes of flash verified")),
                 qPrintable(console.toPlainText()));
        QCOMPARE(said.size(), 1);
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());
        const QByteArray flash = board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        // The sketch's first bytes, its reset vector, are in place.
        QCOMPARE(flash.left(4), QByteArray::fromHex(sketch.mid(9, 8)));
    }
};

QTEST_MAIN(TestEndToEndUpload)
#include "tst_e2eupload.moc"
