/*
 * Compares the verdict on a firmware file, reached before avrdude starts, with what the real
 * avrdude does to a simulated board given the same bytes. One table of file contents drives two
 * tests: the first asks checkIntelHex for problem and line, the second flashes the bytes and
 * requires that a file is accepted exactly when avrdude writes it whole. Further tests compare the
 * full refusal sentences of FirmwareRefusal::of, which depend on the file's content, its
 * neighbours in the folder and the device's sketch limit, and check reading from disk. The tests
 * with avrdude, the built sketches and the bootloader images need those installed.
 */
#include "device.h"
#include "firmwarefile.h"
#include "firmwarerefusal.h"
#include "intelhexwriter.h"
#include "processrun.h"
#include "simulatorprocess.h"
#include "uploadcommand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// QVariant must know the type before addColumn and QFETCH can carry it through a data table.
Q_DECLARE_METATYPE(FirmwareFileCheck::Problem)

namespace {

// What avrdude 7.1 does with a file, writing the simulated Uno as the upload runs it.
enum class Avrdude {
    Writes,        // the image, all of it, and says so
    WritesWrongly, // something else, and reports it verified
    WarnsOfNoEnd,  // what it could read, with a warning that the end record is missing
    Refuses,       // nothing, with an error
};

// Four data records and the end, as avr-objcopy writes them.
const QByteArray whole = ":100000000C9434000C943E000C943E000C943E0082\n"
                         ":100010000C943E000C943E000C943E000C943E0068\n"
                         ":10002000FFCF000000000000000000000000000002\n"
                         ":0400300001020304C2\n"
                         ":00000001FF\n";
// What they hold, from address 0.
const QByteArray wholeData = QByteArray::fromHex("0C9434000C943E000C943E000C943E00"
                                                 "0C943E000C943E000C943E000C943E00"
                                                 "FFCF0000000000000000000000000000"
                                                 "01020304");
// Its 12 bytes, line break included, are what the rows below chop off to get an image without an
// end.
const QByteArray endRecord = ":00000001FF\n";

// The whole flash of the simulated chip, 32768 bytes. The Uno profile's sketch limit of 32256 is
// 512 bytes less.
constexpr int flashSize = 32 * 1024;

// Builds a device from the same kind of JSON entry for each board. A maximumSize of 0 leaves the
// key out altogether, which is how a row gets a profile without a limit.
Device profile(const QString &name, const QString &chip, qint64 maximumSize)
{
    QJsonObject entry{{QStringLiteral("name"), name},
                      {QStringLiteral("device"), chip},
                      {QStringLiteral("programmer"), QStringLiteral("arduino")},
                      {QStringLiteral("baud"), 115200}};
    if (maximumSize > 0)
        entry.insert(QStringLiteral("maximum_size"), maximumSize);
    return Device(entry);
}

// The limits are also the first addresses a sketch may not use: 32256 is 0x7E00 and 253952 is
// 0x3E000, the addresses named in the refusals further down.
const Device uno = profile(QStringLiteral("Arduino Uno"), QStringLiteral("atmega328p"), 32256);
const Device mega =
    profile(QStringLiteral("Arduino Mega 2560"), QStringLiteral("atmega2560"), 253952);

// The avrdude staged under the build prefix goes before the system's, so the results in the table
// are those of the staged one wherever it is executable.
QString avrdudeProgram()
{
    const QString staged = QStringLiteral(DERERIV_BUILD_PREFIX "/libexec/dereriv/avrdude");
    return QFileInfo(staged).isExecutable() ? staged : QStringLiteral("/usr/bin/avrdude");
}

QString optiboot()
{
    return QStringLiteral(
        "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex");
}

QString megaBootloader()
{
    return QStringLiteral("/usr/share/arduino/hardware/arduino/avr/bootloaders/stk500v2/"
                          "stk500boot_v2_mega2560.hex");
}

// A file that cannot be opened reads as empty, and the callers take empty as not installed and
// skip.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed when this returns, so the bytes are out of QFile's buffer before another
// reader opens the path.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A sketch and a bootloader in one file, as Arduino's "export with bootloader" writes it:
// the sketch's records without their end, then the bootloader's.
QByteArray withBootloader(const QByteArray &sketch, const QByteArray &bootloader)
{
    // The sketch's own end record has to go: reading stops at the first end, and the bootloader's
    // records after it would never be looked at. The bootloader's end record then closes the
    // joined file.
    return sketch.left(sketch.lastIndexOf(":00000001FF")) + bootloader;
}

} // namespace

// These stand outside the unnamed namespace because the macro specializes a Qt template, and ahead
// of the class because its data functions use both types as columns.
Q_DECLARE_METATYPE(Avrdude)
Q_DECLARE_METATYPE(Device)

// A firmware file as it is looked at before avrdude is started, against what avrdude
// itself makes of it.
class TestFirmwareFile : public QObject
{
    Q_OBJECT

private:
    // Holds case.hex, which every row of the avrdude test writes over. The folder goes away with
    // the test object.
    QTemporaryDir m_dir;

    // Flashes the bytes onto a simulated Uno and sorts the outcome by exit code, then warning,
    // then flash content. The image is what the file means to write, which for a damaged file
    // differs from what arrives. The output is handed back for the caller to print.
    static Avrdude avrdudeWrites(const QByteArray &bytes, const QByteArray &image,
                                 const QString &path, QString *output)
    {
        // This function returns a value, so QVERIFY, which leaves with a bare return, cannot be
        // used here. A missing file or board ends the program instead of passing for one of
        // avrdude's outcomes.
        if (!writeAll(path, bytes))
            qFatal("cannot write %s", qPrintable(path));
        // A board for this call alone, so that the flash compared below is not one an earlier row
        // has written.
        SimulatorProcess board;
        if (!board.start())
            qFatal("no simulated board: %s", qPrintable(board.errorString()));
        const ProcessRun run =
            runProcess(avrdudeProgram(), avrdudeArguments(uno, board.ptyPath(), path), 90000,
                       {QStringLiteral(DERERIV_BUILD_PREFIX "/share/dereriv/etc")});
        // Stopping the board is what yields its flash, so this comes after avrdude has finished.
        const QByteArray flash = board.stop();
        *output = run.output;
        if (run.exitCode != 0)
            return Avrdude::Refuses;
        // This has to come before the flash is compared. A file that lacks nothing but its end
        // record leaves the right bytes in flash and is reported verified, and would otherwise
        // count as Writes.
        if (run.output.contains(QLatin1String("no end of file record")))
            return Avrdude::WarnsOfNoEnd;
        // The image lies at address 0 and the rest must still be erased. For wholeData, that is 52
        // bytes of image and 0xFF from 52 to 32767, so a stray byte anywhere in the chip shows.
        QByteArray expected(flashSize, char(0xFF));
        expected.replace(0, image.size(), image);
        const bool verified = run.output.contains(
            QStringLiteral("avrdude: %1 bytes of flash verified").arg(image.size()));
        // Both conditions are needed: the right flash and avrdude's own report with the right byte
        // count. Anything else that exits with 0 is WritesWrongly.
        return flash == expected && verified ? Avrdude::Writes : Avrdude::WritesWrongly;
    }

private slots:
    // A failure here keeps the other tests from running, so they can rely on the folder.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The acceptance table: each case with what avrdude does with it, which the second
    // test below checks on the simulated board. Accepted is what avrdude writes whole.
    void judgesTheSyntax_data()
    {
        using P = FirmwareFileCheck::Problem;
        using A = Avrdude;
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<P>("problem");
        // Counted from 1; 0 where the verdict is about the file as a whole or there is nothing to
        // report.
        QTest::addColumn<qint64>("line");
        QTest::addColumn<Avrdude>("avrdude");
        QTest::addColumn<QByteArray>("image"); // what the file means to write

        // Works on a copy, since QByteArray::replace changes the array it is called on. It
        // replaces every occurrence: "\n" changes all five lines, while a text found in one record
        // changes that record alone.
        const auto replaced = [](const char *from, const char *to) {
            return QByteArray(whole).replace(from, to);
        };
        QTest::newRow("whole image, LF") << whole << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("CR LF line ends")
            << replaced("\n", "\r\n") << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("CR CR LF line ends, converted twice")
            << replaced("\n", "\r\r\n") << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("a space after each checksum")
            << replaced("\n", " \n") << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("a tab and CR LF after each checksum")
            << replaced("\n", "\t\r\n") << P::None << qint64(0) << A::Writes << wholeData;
        // The count in a record fixes its length: with 04 it is 1 + 8 + 8 + 2 = 19 characters.
        // What comes after the checksum is not part of it, be it a note, a blank or, in the next
        // row, one more hex digit.
        QTest::newRow("a note after a record") << replaced("C2\n", "C2 ; the last data\n")
                                               << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("a digit too many after a checksum")
            << replaced(":0400300001020304C2", ":0400300001020304C2F") << P::None << qint64(0)
            << A::Writes << wholeData;
        QTest::newRow("lower-case digits")
            << whole.toLower() << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("no line break after the end")
            << whole.chopped(1) << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("blank lines") << QByteArray("\n") + whole + "\n\n"
                                     << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("a line of only blanks")
            << replaced(":0400", " \t \r\n:0400") << P::None << qint64(0) << A::Writes << wholeData;
        QTest::newRow("a note before the records")
            << QByteArray("# Blink, built for the Uno\n") + whole << P::None << qint64(0)
            << A::Writes << wholeData;
        QTest::newRow("a note between records") << replaced(":0400", "; the tail\n:0400") << P::None
                                                << qint64(0) << A::Writes << wholeData;
        // The record after the end is valid in itself: 0x10 + 16 * 0xFF = 0x1000, whose low byte
        // is 0, so checksum 00 is right. Were it read, it would put 0xFF over the first 16 bytes.
        QTest::newRow("what follows the end is not read")
            << whole + "junk\n:10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00\n"
            << P::None << qint64(0) << A::Writes << wholeData;
        // An end record alone is a complete image of no bytes, unlike an empty file, which is
        // refused further down.
        QTest::newRow("only the end record")
            << endRecord << P::None << qint64(0) << A::Writes << QByteArray();

        // Written wrongly while avrdude says "verified".
        QTest::newRow("a byte-order mark before the first record")
            << QByteArray("\xef\xbb\xbf") + whole << P::ByteOrderMark << qint64(1)
            << A::WritesWrongly << wholeData;
        // avrdude reads the first record and never meets the end: it warns, writes 16
        // bytes and reports them verified.
        QTest::newRow("CR-only line ends")
            << replaced("\n", "\r") << P::CrLineEnds << qint64(1) << A::WarnsOfNoEnd << wholeData;
        // One line feed at the very end does not make the line ends good, so finding a line feed
        // somewhere in the file is not enough to accept it.
        QTest::newRow("CR-only line ends, LF at the end")
            << replaced("\n", "\r").chopped(1) + "\n"
            << P::CrLineEnds << qint64(1) << A::WarnsOfNoEnd << wholeData;
        QTest::newRow("two records on one line")
            << replaced("02\n:0400", "02:0400") << P::RecordsOnOneLine << qint64(3)
            << A::WritesWrongly << wholeData;
        // Blanks alone on a line are harmless, as a row above shows, but in front of a colon they
        // hide a record that avrdude then does not write.
        QTest::newRow("blanks before a record") << replaced(":0400", " :0400") << P::HiddenRecord
                                                << qint64(4) << A::WritesWrongly << wholeData;
        // Notes without a colon are accepted, yet this line is not taken for one: its digits are a
        // record's, and its data would be missing from the flash.
        QTest::newRow("a record without its colon") << replaced(":0400", "0400") << P::NotARecord
                                                    << qint64(4) << A::WritesWrongly << wholeData;

        // Incomplete: avrdude writes the part it has, says verified and only warns.
        QTest::newRow("no end record") << whole.chopped(endRecord.size()) << P::NoEndRecord
                                       << qint64(0) << A::WarnsOfNoEnd << wholeData;
        QTest::newRow("cut after a whole line")
            << whole.left(whole.indexOf(":0400")) << P::NoEndRecord << qint64(0) << A::WarnsOfNoEnd
            << wholeData;
        // The last record is well formed (02 + 04 + FA = 0x100), but its type is 04 and not 01, so
        // the file still has no end.
        QTest::newRow("cut after an extended linear address record")
            << whole.chopped(endRecord.size()) + ":020000040000FA\n"
            << P::NoEndRecord << qint64(0) << A::WarnsOfNoEnd << wholeData;
        QTest::newRow("cut after an extended segment address record")
            << whole.chopped(endRecord.size()) + ":020000020000FC\n"
            << P::NoEndRecord << qint64(0) << A::WarnsOfNoEnd << wholeData;

        // Corrupt or no image at all: avrdude refuses it itself, but with its own words.
        QTest::newRow("cut inside a record")
            << whole.left(whole.indexOf(":0400") + 9) << P::NoEndRecord << qint64(0) << A::Refuses
            << wholeData;
        QTest::newRow("cut inside the end record") << whole.left(whole.size() - 4) << P::NoEndRecord
                                                   << qint64(0) << A::Refuses << wholeData;
        // The fourth data byte goes from 04 to 05 while the checksum stays C2. The bytes before it
        // now add up to 0x3F, which would need C1.
        const QByteArray checksum = replaced(":0400300001020304C2", ":0400300001020305C2");
        QTest::newRow("a data byte changed")
            << checksum << P::BadChecksum << qint64(4) << A::Refuses << wholeData;
        QTest::newRow("bad checksum on the last line, cut")
            << checksum.left(checksum.indexOf(":0000")).chopped(1) << P::NoEndRecord << qint64(0)
            << A::Refuses << wholeData;
        QTest::newRow("end record with a bad checksum")
            << QByteArray(":00000001FE\n") << P::BadChecksum << qint64(1) << A::Refuses
            << QByteArray();
        // The checksum is fitted to the new count (0x3F + 0xC1 = 0x100), which leaves the length
        // as the one thing wrong: five data bytes announced, four there.
        QTest::newRow("count longer than the data")
            << replaced(":0400300001020304C2", ":0500300001020304C1") << P::NotARecord << qint64(4)
            << A::Refuses << wholeData;
        QTest::newRow("not a hex digit") << replaced(":0400300001020304C2", ":04003000010203G4C2")
                                         << P::NotARecord << qint64(4) << A::Refuses << wholeData;
        // Three bytes, where even a record without data has five: count, two of address, type and
        // checksum.
        QTest::newRow("too short") << QByteArray(":0000FF\n:00000001FF\n") << P::NotARecord
                                   << qint64(1) << A::Refuses << QByteArray();

        // Not Intel HEX text at all.
        QTest::newRow("empty") << QByteArray() << P::Empty << qint64(0) << A::Refuses
                               << QByteArray();
        QTest::newRow("only blank lines")
            << QByteArray(" \n\r\n\t\n") << P::Empty << qint64(0) << A::Refuses << QByteArray();
        // The length is given because the zero bytes would otherwise end the string early. The
        // literal is split after \x7f since the E that follows is a hex digit and would be read
        // into the escape.
        QTest::newRow("an ELF file")
            << QByteArray("\x7f"
                          "ELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x53\x00",
                          20)
            << P::Elf << qint64(0) << A::Refuses << QByteArray();
        QByteArray binary = wholeData;
        binary.replace(20, 3, "\n:0"); // a line may start as a record does by chance
        QTest::newRow("raw binary")
            << binary << P::Binary << qint64(0) << A::Refuses << QByteArray();
        // Lines that are no records pass as notes when records are there too; with no record in
        // the whole file, the verdict is Text.
        QTest::newRow("a C source")
            << QByteArray("#include <avr/io.h>\n\nint main(void)\n{\n    DDRB = 0x20;\n}\n")
            << P::Text << qint64(0) << A::Refuses << QByteArray();
    }
    // Needs neither avrdude nor a board, and leaves the table's last two columns unread.
    void judgesTheSyntax()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(FirmwareFileCheck::Problem, problem);
        QFETCH(qint64, line);
        const FirmwareFileCheck check = checkIntelHex(bytes);
        QCOMPARE(check.problem, problem);
        QCOMPARE(check.line, line);
    }

    // The table against the real avrdude: what it writes whole is accepted, and what it
    // writes wrongly, in part or not at all is refused.
    void avrdudeAgrees_data() { judgesTheSyntax_data(); }
    void avrdudeAgrees()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Avrdude, avrdude);
        QFETCH(QByteArray, image);
        QString output;
        const Avrdude wrote =
            avrdudeWrites(bytes, image, m_dir.filePath(QStringLiteral("case.hex")), &output);
        // Printed before the comparison, because a failing QCOMPARE leaves the function and
        // avrdude's own words would be lost.
        if (wrote != avrdude)
            qWarning("%s", qPrintable(output));
        QCOMPARE(wrote, avrdude);
        // Holds the checker to avrdude in both directions: accepting a file avrdude damages fails,
        // and so does refusing one it writes whole. A warning about a missing end counts as not
        // whole.
        QCOMPARE(checkIntelHex(bytes).problem == FirmwareFileCheck::Problem::None,
                 avrdude == Avrdude::Writes);
    }

    // The sentence for a file that is not Intel HEX text names what it is, and the image
    // to choose when one of the same name lies beside it.
    void namesTheFileKind_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("besideIt"); // another file in the same folder
        QTest::addColumn<QString>("refusal");

        const QByteArray elf("\x7f"
                             "ELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                             16);
        QTest::newRow("ELF, its image beside it")
            << "blink.elf" << elf << "blink.hex"
            << "Not uploading blink.elf: it is the compiled program; choose blink.hex beside it.";
        QTest::newRow("ELF alone")
            << "blink.elf" << elf << QString()
            << "Not uploading blink.elf: it is the compiled program; choose the .hex file built "
               "beside it.";
        QTest::newRow("raw binary, its image beside it")
            << "blink.bin" << wholeData << "blink.hex"
            << "Not uploading blink.bin: it is raw binary, not Intel HEX text; choose blink.hex "
               "beside it.";
        // A neighbour is suggested when it has the file's own base name. other.hex could be the
        // image of another program, so the advice stays general.
        QTest::newRow("raw binary, another name beside it")
            << "blink.bin" << wholeData << "other.hex"
            << "Not uploading blink.bin: it is raw binary, not Intel HEX text; choose the .hex "
               "file built beside it.";
        QTest::newRow("a C source")
            << "blink.c" << QByteArray("int main(void)\n{\n}\n") << QString()
            << "Not uploading blink.c: it is text without a single Intel HEX record; choose the "
               ".hex file built beside it.";
        // An empty file gets no advice on which file to choose, unlike the other kinds.
        QTest::newRow("empty") << "blink.hex" << QByteArray() << QString()
                               << "Not uploading blink.hex: it is empty.";
        QTest::newRow("CR-only line ends")
            << "blink.hex" << QByteArray(whole).replace("\n", "\r") << QString()
            << "Not uploading blink.hex: its lines end in a carriage return alone, which avrdude "
               "reads as a single line, writing only the first record; convert the line ends to "
               "LF.";
        QTest::newRow("a byte-order mark")
            << "blink.hex" << QByteArray("\xef\xbb\xbf") + whole << QString()
            << "Not uploading blink.hex: it starts with a byte-order mark, which would make "
               "avrdude skip the first record and still report the upload verified; save it "
               "without the mark.";
    }
    void namesTheFileKind()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, besideIt);
        QFETCH(QString, refusal);
        // A folder for this row alone, or the blink.hex of an earlier row could be suggested where
        // none should be.
        QTemporaryDir dir;
        QVERIFY(writeAll(dir.filePath(name), bytes));
        if (!besideIt.isEmpty())
            QVERIFY(writeAll(dir.filePath(besideIt), whole));
        QCOMPARE(FirmwareRefusal::of(dir.filePath(name), uno), refusal);
    }

    // Data at or past what a sketch may use: Arduino's export with the bootloader, or a
    // sketch too large. A profile without a limit is not checked.
    void refusesDataPastTheSketchSpace_data()
    {
        QTest::addColumn<Device>("device");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("sketchBeside"); // Blink.ino.hex in the same folder
        QTest::addColumn<QString>("refusal");

        const QByteArray unoSketch =
            readAll(QStringLiteral(DERERIV_BLINK_DIR "/uno/Blink.ino.hex"));
        const QByteArray megaSketch =
            readAll(QStringLiteral(DERERIV_BLINK_DIR "/mega2560/Blink.ino.hex"));
        // A skip in the data function skips the whole test, including the rows made from generated
        // data.
        if (unoSketch.isEmpty() || megaSketch.isEmpty())
            QSKIP("no Blink built with avr-gcc: install gcc-avr, avr-libc and binutils-avr");
        const QByteArray unoBootloader = readAll(optiboot());
        const QByteArray megaBoot = readAll(megaBootloader());
        if (unoBootloader.isEmpty() || megaBoot.isEmpty())
            QSKIP("no bootloader images: install arduino-core-avr");
        const QString unoWith = QStringLiteral("Blink.ino.with_bootloader.hex");

        // The bootloader's data starts at 0x7E00 = 32256, the first address past the limit. The
        // sketch beside it is named in the refusal; the next row has the same bytes without it.
        QTest::newRow("Uno, with Optiboot, the sketch beside it")
            << uno << unoWith << withBootloader(unoSketch, unoBootloader) << true
            << "Not uploading Blink.ino.with_bootloader.hex: it also holds a bootloader (data at "
               "0x7E00, past the 32256 bytes an Arduino Uno's sketch may use); choose "
               "Blink.ino.hex.";
        QTest::newRow("Uno, with Optiboot, alone")
            << uno << unoWith << withBootloader(unoSketch, unoBootloader) << false
            << "Not uploading Blink.ino.with_bootloader.hex: it also holds a bootloader (data at "
               "0x7E00, past the 32256 bytes an Arduino Uno's sketch may use).";
        QTest::newRow("Mega 2560, with its bootloader")
            << mega << unoWith << withBootloader(megaSketch, megaBoot) << true
            << "Not uploading Blink.ino.with_bootloader.hex: it also holds a bootloader (data at "
               "0x3E000, past the 253952 bytes an Arduino Mega 2560's sketch may use); choose "
               "Blink.ino.hex.";
        // The last of the 32257 bytes lies at 0x7E00, just where Optiboot's data starts, yet the
        // sentence speaks of size and not of a bootloader. The address alone therefore does not
        // decide the wording.
        QTest::newRow("Uno, a sketch one byte too large")
            << uno << "large.hex" << IntelHexWriter::toHex(QByteArray(32257, '\x0c')) << false
            << "Not uploading large.hex: it is 32257 bytes, more than the 32256 bytes an Arduino "
               "Uno's sketch may use.";
        QTest::newRow("Mega 2560, a sketch one byte too large")
            << mega << "large.hex" << IntelHexWriter::toHex(QByteArray(253953, '\x0c')) << false
            << "Not uploading large.hex: it is 253953 bytes, more than the 253952 bytes an "
               "Arduino Mega 2560's sketch may use.";
        // The sentence says "an Arduino Uno" but "a Nano", so the article has to follow the name.
        const Device nano = profile(QStringLiteral("Nano"), QStringLiteral("atmega328p"), 30720);
        QTest::newRow("a board whose name takes \"a\"")
            << nano << "large.hex" << IntelHexWriter::toHex(QByteArray(30721, '\x0c')) << false
            << "Not uploading large.hex: it is 30721 bytes, more than the 30720 bytes a Nano's "
               "sketch may use.";

        // An empty refusal means that the file may be uploaded.
        QTest::newRow("Uno, the plain sketch")
            << uno << "Blink.ino.hex" << unoSketch << false << QString();
        // The limit itself is allowed: 32256 bytes end at address 0x7DFF, one below the first
        // forbidden one.
        QTest::newRow("Uno, a sketch of exactly the limit")
            << uno << "large.hex" << IntelHexWriter::toHex(QByteArray(32256, '\x0c')) << false
            << QString();
        // The bytes are those refused for the Uno above, accepted here because the profile sets no
        // limit.
        QTest::newRow("no limit in the profile")
            << profile(QStringLiteral("Uno"), QStringLiteral("atmega328p"), 0) << unoWith
            << withBootloader(unoSketch, unoBootloader) << true << QString();
    }
    void refusesDataPastTheSketchSpace()
    {
        QFETCH(Device, device);
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, sketchBeside);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        QVERIFY(writeAll(dir.filePath(name), bytes));
        // Any valid image will do as the neighbour; the sentence shows its name, not its content.
        if (sketchBeside)
            QVERIFY(writeAll(dir.filePath(QStringLiteral("Blink.ino.hex")), whole));
        QCOMPARE(FirmwareRefusal::of(dir.filePath(name), device), refusal);
    }

    // The file as it is read: whole, or as far as the bound.
    void readsTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("blink.hex"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Half of the 164 bytes is 82, which ends inside the second record. The flush is needed
        // because the check opens the file by its path and would not see what is still in QFile's
        // buffer.
        file.write(whole.left(whole.size() / 2));
        file.flush();
        QCOMPARE(checkFirmwareFile(path).problem, FirmwareFileCheck::Problem::NoEndRecord);
        file.write(whole.mid(whole.size() / 2));
        file.flush();
        QCOMPARE(checkFirmwareFile(path).problem, FirmwareFileCheck::Problem::None);

        // The complete image still stands at the front, with its end record inside the first 164
        // bytes, but the size is judged all the same: one byte past the bound is TooLarge.
        QVERIFY(file.resize(FirmwareFileCheck::maximumBytes + 1));
        QCOMPARE(checkFirmwareFile(path).problem, FirmwareFileCheck::Problem::TooLarge);
        file.close();

        QCOMPARE(checkFirmwareFile(dir.filePath(QStringLiteral("none.hex"))).problem,
                 FirmwareFileCheck::Problem::Unreadable);
        // A FIFO is never waited on.
        const QString fifo = dir.filePath(QStringLiteral("fifo.hex"));
        // Nothing ever opens the other end, so a plain blocking open for reading would hang the
        // test here.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(checkFirmwareFile(fifo).problem, FirmwareFileCheck::Problem::Unreadable);
    }
};

QTEST_GUILESS_MAIN(TestFirmwareFile)
#include "tst_firmwarefile.moc"
