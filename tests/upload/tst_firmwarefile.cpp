#include "firmwarefile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

Q_DECLARE_METATYPE(FirmwareFileCheck::Problem)

namespace {

// Four data records and the end, as avr-objcopy writes them.
const QByteArray whole = ":100000000C9434000C943E000C943E000C943E0082\n"
                         ":100010000C943E000C943E000C943E000C943E0068\n"
                         ":10002000FFCF000000000000000000000000000002\n"
                         ":0400300001020304C2\n"
                         ":00000001FF\n";

} // namespace

// A firmware file's own Intel HEX syntax, as looked at before avrdude is started.
class TestFirmwareFile : public QObject
{
    Q_OBJECT

private slots:
    void judgesTheSyntax_data()
    {
        using P = FirmwareFileCheck::Problem;
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<P>("problem");
        QTest::addColumn<qint64>("line");

        QTest::newRow("whole image") << whole << P::None << qint64(0);
        QTest::newRow("CR LF line breaks")
            << QByteArray(whole).replace("\n", "\r\n") << P::None << qint64(0);
        QTest::newRow("lower-case digits") << whole.toLower() << P::None << qint64(0);
        QTest::newRow("no line break after the end") << whole.chopped(1) << P::None << qint64(0);
        QTest::newRow("blank lines") << QByteArray("\n") + whole + "\n\n" << P::None << qint64(0);
        QTest::newRow("only the end record") << QByteArray(":00000001FF\n") << P::None << qint64(0);
        QTest::newRow("what follows the end is not read") << whole + "junk\n"
                                                          << P::None << qint64(0);

        QTest::newRow("empty") << QByteArray() << P::NoEndRecord << qint64(0);
        QTest::newRow("cut after a whole line")
            << whole.left(whole.indexOf(":0400")) << P::NoEndRecord << qint64(0);
        QTest::newRow("cut inside a record")
            << whole.left(whole.indexOf(":0400") + 9) << P::NoEndRecord << qint64(0);
        QTest::newRow("cut inside the end record")
            << whole.left(whole.size() - 4) << P::NoEndRecord << qint64(0);
        // A large image is cut where the next 64 KiB begins as easily as anywhere.
        const QByteArray data = whole.left(whole.indexOf(":0000"));
        QTest::newRow("cut after an extended segment address") << data + ":020000021000EC\n"
                                                               << P::NoEndRecord << qint64(0);
        QTest::newRow("cut after an extended linear address") << data + ":020000040001F9\n"
                                                              << P::NoEndRecord << qint64(0);

        QByteArray checksum = whole;
        checksum.replace(":0400300001020304C2", ":0400300001020305C2");
        QTest::newRow("a data byte changed") << checksum << P::BadChecksum << qint64(4);
        QTest::newRow("bad checksum on the last line, cut")
            << checksum.left(checksum.indexOf(":0000")).chopped(1) << P::NoEndRecord << qint64(0);
        QTest::newRow("end record with a bad checksum")
            << QByteArray(":00000001FE\n") << P::BadChecksum << qint64(1);

        QTest::newRow("a line of text")
            << QByteArray("Hello\n") + whole << P::NotARecord << qint64(1);
        QTest::newRow("a binary file") << QByteArray("\x7f"
                                                     "ELF\x02\x01\x01\x00\n",
                                                     9) +
                                              whole
                                       << P::NotARecord << qint64(1);
        QTest::newRow("no colon") << QByteArray(whole).replace(":0400", "0400") << P::NotARecord
                                  << qint64(4);
        QTest::newRow("count longer than the data")
            << QByteArray(whole).replace(":0400300001020304C2", ":0500300001020304C1")
            << P::NotARecord << qint64(4);
        QTest::newRow("odd number of digits")
            << QByteArray(whole).replace(":0400300001020304C2", ":0400300001020304C2F")
            << P::NotARecord << qint64(4);
        QTest::newRow("not a hex digit")
            << QByteArray(whole).replace(":0400300001020304C2", ":04003000010203G4C2")
            << P::NotARecord << qint64(4);
        QTest::newRow("too short")
            << QByteArray(":0000FF\n:00000001FF\n") << P::NotARecord << qint64(1);
        QTest::newRow("blanks around a record")
            << QByteArray(whole).replace(":0400", " :0400") << P::NotARecord << qint64(4);
    }
    void judgesTheSyntax()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(FirmwareFileCheck::Problem, problem);
        QFETCH(qint64, line);
        const FirmwareFileCheck check = checkIntelHex(bytes);
        QCOMPARE(check.problem, problem);
        QCOMPARE(check.line, line);
    }

    // The file as it is read: whole, or as far as the bound.
    void readsTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("blink.hex"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(whole.left(whole.size() / 2));
        file.flush();
        QCOMPARE(checkFirmwareFile(path).problem, FirmwareFileCheck::Problem::NoEndRecord);
        file.write(whole.mid(whole.size() / 2));
        file.flush();
        QCOMPARE(checkFirmwareFile(path).problem, FirmwareFileCheck::Problem::None);

        QVERIFY(file.resize(FirmwareFileCheck::maximumBytes + 1));
        QCOMPARE(checkFirmwareFile(path).problem, FirmwareFileCheck::Problem::TooLarge);
        file.close();

        QCOMPARE(checkFirmwareFile(dir.filePath(QStringLiteral("none.hex"))).problem,
                 FirmwareFileCheck::Problem::Unreadable);
        // A FIFO is never waited on.
        const QString fifo = dir.filePath(QStringLiteral("fifo.hex"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(checkFirmwareFile(fifo).problem, FirmwareFileCheck::Problem::Unreadable);
    }
};

QTEST_GUILESS_MAIN(TestFirmwareFile)
#include "tst_firmwarefile.moc"
