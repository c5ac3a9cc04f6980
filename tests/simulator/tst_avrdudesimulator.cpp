// The real avrdude, run as the upload runs it, against the simulated board on a pty.

#include "device.h"
#include "intelhexwriter.h"
#include "processrun.h"
#include "simulatorprocess.h"
#include "uploadcommand.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Drives the real avrdude against a simulated board and checks the result from two sides: what
// avrdude reports and what the chip's flash holds afterwards. A typical test writes random data as
// Intel HEX, starts a SimulatorProcess, uploads to its ptyPath() with the arguments the
// application would build, then compares the image from stop() with erasedWith(). The port exists
// only after start() and the flash comes back only from stop(), so that order is fixed. Every test
// starts its own board, so no flash content carries over; the tests share just the temporary
// directory.
constexpr int flashSize = 32 * 1024;
// Bounds a single avrdude run, not a whole test: secondUploadOnSamePort() may spend it twice.
constexpr int avrdudeTimeoutMs = 90000;

// Prefers the staged build. A staged file that is missing or not executable falls back to the
// system's avrdude, whose path is returned unchecked.
QString avrdudeProgram()
{
    const QString staged = QStringLiteral(DERERIV_BUILD_PREFIX "/libexec/dereriv/avrdude");
    return QFileInfo(staged).isExecutable() ? staged : QStringLiteral("/usr/bin/avrdude");
}

// readsBackPreloadedFlash() names its configuration as plain "avrdude.conf", which avrdude
// resolves from the directory it runs in. The system avrdude runs here too when the staged one is
// absent.
QString avrdudeWorkingDirectory()
{
    return QStringLiteral(DERERIV_BUILD_PREFIX "/share/dereriv/etc");
}

// The baud is a JSON number here and a JSON string in leonardoProfile(), so the uploads exercise
// both forms.
Device unoProfile()
{
    return Device(QJsonObject{{QStringLiteral("name"), QStringLiteral("Arduino Uno")},
                              {QStringLiteral("device"), QStringLiteral("atmega328p")},
                              {QStringLiteral("programmer"), QStringLiteral("arduino")},
                              {QStringLiteral("baud"), 115200}});
}

Device leonardoProfile()
{
    return Device(QJsonObject{{QStringLiteral("name"), QStringLiteral("Arduino Leonardo")},
                              {QStringLiteral("device"), QStringLiteral("atmega32u4")},
                              {QStringLiteral("programmer"), QStringLiteral("avr109")},
                              {QStringLiteral("baud"), QStringLiteral("57600")}});
}

// The flash after writing data at start into an erased chip.
QByteArray erasedWith(const QByteArray &data, int start)
{
    // The replaced stretch is as long as data, so the array keeps flashSize as long as start +
    // data.size() stays within it. 3000 bytes at 0x1234 (4660) fill 4660 to 7659 and leave 0xFF on
    // both sides.
    QByteArray flash(flashSize, char(0xFF));
    flash.replace(start, data.size(), data);
    return flash;
}

ProcessRun runAvrdude(const QStringList &arguments)
{
    return runProcess(avrdudeProgram(), arguments, avrdudeTimeoutMs, {avrdudeWorkingDirectory()});
}

// Trimming before the split keeps a trailing newline from yielding an empty last line. Even empty
// text splits into one element, so constLast() has something to return.
QString lastLine(const QString &text)
{
    const QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    return lines.constLast().trimmed();
}

// Returns -1 when avrdude reported no verification, which no expected size equals. The optional
// "s" lets the single-byte row's "1 byte" match as well.
int verifiedBytes(const QString &output)
{
    static const QRegularExpression verified(
        QStringLiteral("avrdude: (\\d+) bytes? of flash verified"));
    const QRegularExpressionMatch match = verified.match(output);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

class TestAvrdudeSimulator : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests. Rows of one test reuse the same file name and overwrite it, and the
    // directory goes away with the test object.
    QTemporaryDir m_dir;

    // Returns the path so that a call can stand inside the upload's arguments. QVERIFY leaves by a
    // return without a value, which a function returning a path cannot use, hence qFatal, which
    // aborts the whole run.
    QString writeHex(const QString &name, const QByteArray &data, int start)
    {
        const QString path = m_dir.filePath(name);
        if (!IntelHexWriter::writeFile(path, data, quint32(start)))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Uploads as the application does and checks avrdude's own account of it.
    static bool upload(const QString &ptyPath, const QString &hexPath, int expectedBytes,
                       const Device &profile = unoProfile())
    {
        const ProcessRun run = runAvrdude(avrdudeArguments(profile, ptyPath, hexPath));
        // The exit code alone would not show how much was checked, so the verified count must
        // match as well. It counts the bytes of data, not the end address: 3000 for the image that
        // starts at 0x1234. The closing line shows that avrdude got to its normal end.
        if (run.exitCode != 0 || verifiedBytes(run.output) != expectedBytes ||
            lastLine(run.output) != QLatin1String("avrdude done.  Thank you.")) {
            // The caller's QVERIFY prints only its own expression, so avrdude's output is logged
            // here.
            qWarning("avrdude exited with %d:\n%s", run.exitCode, qPrintable(run.output));
            return false;
        }
        return true;
    }

private slots:
    // When initTestCase() fails, Qt Test runs none of the other tests, so they can take the
    // directory for granted.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void writesHexIntoFlash_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("start");
        QTest::newRow("three KiB") << 3 * 1024 << 0;
        // With 128-byte pages, 5001 is 39 full pages (4992 bytes) and 9 bytes more.
        QTest::newRow("odd length, partial last page") << 5001 << 0;
        QTest::newRow("ten KiB") << 10 * 1024 << 0;
        // 0x1234 is 4660, which is 36 pages (4608) plus 52, so the first page is written from its
        // byte 52 on.
        QTest::newRow("starts inside a page") << 3000 << 0x1234;
        // The minus binds tighter than <<, so the start is 32767, the last byte of the chip.
        QTest::newRow("single byte at the top") << 1 << flashSize - 1;
    }

    void writesHexIntoFlash()
    {
        QFETCH(int, size);
        QFETCH(int, start);
        const QByteArray data = IntelHexWriter::randomFirmware(size);
        const QString hexPath = writeHex(QStringLiteral("fw.hex"), data, start);

        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        QVERIFY(upload(board.ptyPath(), hexPath, size));
        const QByteArray flash = board.stop();
        // Tested before the contents, so that a simulator that ended badly shows its own reason
        // and not just a mismatch.
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        QCOMPARE(flash.size(), flashSize);
        // The comparison spans the whole chip, so a stray write outside the image fails the test
        // too.
        QVERIFY(flash == erasedWith(data, start));
    }

    // A Leonardo's bootloader, as avrdude's avr109 programmer meets it.
    void caterinaTakesHexIntoFlash_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("start");
        QTest::newRow("three KiB") << 3 * 1024 << 0;
        QTest::newRow("odd length, partial last page") << 5001 << 0;
        QTest::newRow("starts inside a page") << 3000 << 0x1234;
        // 0x7000 is 28672 bytes, or 224 pages: the image ends on the last byte below the boot
        // section.
        QTest::newRow("the whole application section") << 0x7000 << 0;
    }

    void caterinaTakesHexIntoFlash()
    {
        QFETCH(int, size);
        QFETCH(int, start);
        const QByteArray data = IntelHexWriter::randomFirmware(size);
        const QString hexPath = writeHex(QStringLiteral("leonardo.hex"), data, start);

        SimulatorProcess board;
        // The inner braces set only the first Options member, the board; the others keep their
        // defaults, so the simulator makes its own pty and does not end by itself.
        QVERIFY2(board.start({}, {SimulatorProcess::Board::Caterina}),
                 qPrintable(board.errorString()));
        QVERIFY(upload(board.ptyPath(), hexPath, size, leonardoProfile()));
        const QByteArray flash = board.stop();
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        QVERIFY(flash == erasedWith(data, start));
    }

    // Caterina's boot section is locked: an image reaching into it fails its verification.
    void caterinaRefusesItsBootSection()
    {
        // Written at 0x6F80, the 256 bytes straddle the boundary: 128 go to 0x6F80 to 0x6FFF, and
        // the other 128 would begin at 0x7000.
        const QByteArray data = IntelHexWriter::randomFirmware(256);
        SimulatorProcess board;
        QVERIFY2(board.start({}, {SimulatorProcess::Board::Caterina}),
                 qPrintable(board.errorString()));
        const ProcessRun run =
            runAvrdude(avrdudeArguments(leonardoProfile(), board.ptyPath(),
                                        writeHex(QStringLiteral("boot.hex"), data, 0x6F80)));
        QVERIFY2(run.exitCode != 0, qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("verification mismatch")),
                 qPrintable(run.output));
        // Only the half below 0x7000 may have arrived. No null check is needed first, as a null
        // array cannot equal a full flash image.
        QVERIFY(board.stop() == erasedWith(data.left(128), 0x6F80));
    }

    // The port is closed and opened again between uploads, as when the user presses twice.
    void secondUploadOnSamePort()
    {
        const QByteArray first = IntelHexWriter::randomFirmware(4000);
        const QByteArray second = IntelHexWriter::randomFirmware(4000);
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        QVERIFY(upload(board.ptyPath(), writeHex(QStringLiteral("first.hex"), first, 0), 4000));
        QVERIFY(upload(board.ptyPath(), writeHex(QStringLiteral("second.hex"), second, 0), 4000));
        // Both images are 4000 bytes at address 0 and so touch the same pages; nothing of the
        // first may remain.
        QVERIFY(board.stop() == erasedWith(second, 0));
    }

    // An upload killed in the middle of a page leaves the board mid-command; the next one
    // must still get through, as it does on a board that avrdude's reset restarts.
    void recoversFromInterruptedSession()
    {
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));
        {
            const int fd = ::open(qPrintable(board.ptyPath()), O_RDWR | O_NOCTTY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            // 0x55 sets address 0, then 0x64 announces 0x0080 = 128 bytes of flash, of which just
            // three follow. The board is left waiting for the other 125 and the closing 0x20.
            const char halfPage[] = {0x55, 0x00, 0x00, 0x20, 0x64, 0x00, char(0x80), 'F', 1, 2, 3};
            const bool written = ::write(fd, halfPage, sizeof halfPage) == ssize_t(sizeof halfPage);
            ::close(fd);
            // Checked after the close: a failing QVERIFY returns at once and would leave the
            // descriptor open.
            QVERIFY(written);
        }
        const QByteArray data = IntelHexWriter::randomFirmware(2000);
        QVERIFY(upload(board.ptyPath(), writeHex(QStringLiteral("after.hex"), data, 0), 2000));
        QVERIFY(board.stop() == erasedWith(data, 0));
    }

    // The stand-alone way to run the board: a fixed link for the port, and an end of its
    // own once avrdude has left programming mode and let go of the port.
    void exitsOnItsOwnThroughLink()
    {
        const QString link = m_dir.filePath(QStringLiteral("board"));
        const QString out = m_dir.filePath(QStringLiteral("own-exit.bin"));
        QProcess board;
        board.start(SimulatorProcess::program(),
                    {QStringLiteral("--die-with-parent"), QStringLiteral("--exit-after-leave"),
                     QStringLiteral("--link"), link, QStringLiteral("--flash-out"), out});
        QVERIFY(board.waitForStarted());
        // The board prints the path of its pty as its first line. Each try waits up to 100 ms for
        // output, 10 s in all.
        QTRY_VERIFY_WITH_TIMEOUT(board.canReadLine() || board.waitForReadyRead(100), 10000);
        const QString ptyPath = QString::fromLocal8Bit(board.readLine().trimmed());
        QCOMPARE(QFileInfo(link).symLinkTarget(), ptyPath);

        const QByteArray data = IntelHexWriter::randomFirmware(1500);
        QVERIFY(upload(link, writeHex(QStringLiteral("link.hex"), data, 0), 1500));
        // Nothing here tells the board to stop, so it has to end by itself once avrdude has let
        // go.
        QVERIFY(board.waitForFinished(20000));
        // Comes before the exit code, which means something only after a normal exit.
        QCOMPARE(board.exitStatus(), QProcess::NormalExit);
        QCOMPARE(board.exitCode(), 0);
        // isSymLink() looks at the link itself. exists() would follow it and also report false for
        // a leftover link whose pty is gone.
        QVERIFY(!QFileInfo(link).isSymLink());
        QFile image(out);
        QVERIFY(image.open(QIODevice::ReadOnly));
        QVERIFY(image.readAll() == erasedWith(data, 0));
    }

    // Reading goes through its own command; a preloaded image must come back unchanged.
    void readsBackPreloadedFlash_data()
    {
        QTest::addColumn<SimulatorProcess::Board>("kind");
        QTest::addColumn<QStringList>("profile");
        QTest::newRow("optiboot") << SimulatorProcess::Board::Optiboot
                                  << QStringList{"-patmega328p", "-carduino", "-b115200"};
        QTest::newRow("caterina") << SimulatorProcess::Board::Caterina
                                  << QStringList{"-patmega32u4", "-cavr109", "-b57600"};
    }

    // The arguments are spelled out because avrdudeArguments() builds an upload. In
    // -Uflash:r:path:r the first r reads the chip and the last asks for raw binary, which compares
    // byte for byte with the image. For Caterina this covers the boot section too, which is
    // readable though not writable. The final stop() shows that reading changed nothing.
    void readsBackPreloadedFlash()
    {
        QFETCH(SimulatorProcess::Board, kind);
        QFETCH(QStringList, profile);
        QByteArray image = IntelHexWriter::randomFirmware(flashSize);
        image[flashSize - 1] = 0x00; // nothing for a reader to trim as erased tail
        SimulatorProcess board;
        QVERIFY2(board.start(image, {kind}), qPrintable(board.errorString()));
        const QString readPath = m_dir.filePath(QStringLiteral("read.bin"));
        const ProcessRun run = runAvrdude(
            QStringList{QStringLiteral("-Cavrdude.conf"), QStringLiteral("-P") + board.ptyPath()} +
            profile + QStringList{QStringLiteral("-Uflash:r:") + readPath + QStringLiteral(":r")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QFile read(readPath);
        QVERIFY(read.open(QIODevice::ReadOnly));
        QVERIFY(read.readAll() == image);
        QVERIFY(board.stop() == image);
    }
};

// Runs the tests on a QCoreApplication, with no display needed.
QTEST_GUILESS_MAIN(TestAvrdudeSimulator)
#include "tst_avrdudesimulator.moc"
