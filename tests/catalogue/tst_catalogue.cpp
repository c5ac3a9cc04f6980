/*
 * Checks how loadCatalogue turns a JSON board list into Device profiles, and what it logs when it
 * refuses something. Most tests write a fixture into a temporary directory, load it, then compare
 * the profiles and the captured log lines with a table row. A fault in the file as a whole gives
 * no profiles and one line, while a fault in one entry drops that entry with its own line and lets
 * its neighbours load. The log lines reach the tests through a sink that initTestCase() installs
 * and cleanupTestCase() takes out again. They gather in one shared list, which init() empties
 * before each row, so the counts hold for one load.
 */
#include "catalogue.h"
#include "device.h"
#include "systemlog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A catalogue of `size` bytes exactly: as many board entries as fit (or, with
// `oneName`, a single entry whose name takes the room), then blanks, which JSON allows.
static QByteArray catalogueOfSize(qsizetype size, bool oneName)
{
    // The fixed parts set the smallest usable size: head is 12 bytes and tail 2, and with oneName
    // the frame adds 33. A smaller size would ask for a negative run of filler.
    const QByteArray head = R"({"devices":[)";
    const QByteArray tail = "]}";
    QByteArray body;
    if (oneName) {
        const QByteArray frame = R"({"name":"","device":"atmega328p"})";
        body = frame;
        // Index 9 lies just after {"name":" and so between the empty quotes. The name gets size -
        // 47 bytes, which makes the file exactly full and leaves no blanks to add below.
        body.insert(9, QByteArray(size - head.size() - tail.size() - frame.size(), 'N'));
    } else {
        // The loop has no end condition of its own: it stops at the first entry that would push
        // the file past size. The body keeps only entries that fitted whole, numbered from 0
        // without gaps, which atTheCap() relies on.
        for (int i = 0;; ++i) {
            const QByteArray entry =
                QStringLiteral(R"({"name":"Board %1","chip":"ATmega328P","device":"atmega328p",)"
                               R"("programmer":"arduino","baud":"115200"})")
                    .arg(i)
                    .toUtf8();
            // The 1 stands for the separating comma. It is counted for the first entry too, though
            // none is written there, so the sum can only overestimate and the result never exceeds
            // size.
            if (head.size() + body.size() + 1 + entry.size() + tail.size() > size)
                break;
            body += (i ? "," : "") + entry;
        }
    }
    QByteArray json = head + body + tail;
    // The blanks go between the closing ] and the final }, inside the document, so the file still
    // ends with its brace. When the length is already right the run is empty and nothing changes.
    json.insert(json.size() - 1, QByteArray(size - json.size(), ' '));
    return json;
}

// A field written as "~" in the tables stands for none (the member was absent).
using Fields = QStringList; // name, chip, device_type, baud, programmer

// Qt Test runs the private slots as tests and pairs a table with its test by name alone, X_data()
// with X(), wherever the two stand in the class. Helpers stay in the plain private section so that
// they are not run as tests. A failed QVERIFY or QCOMPARE returns from the slot at once, so later
// lines may build on what earlier ones checked.
class TestCatalogue : public QObject
{
    Q_OBJECT

private:
    // Holds the fixtures, and removes them when the test object is destroyed.
    QTemporaryDir m_dir;
    // Lines logged since the current row began, oldest first.
    QStringList m_log;
    // The sink that was in place before the tests, kept so that cleanupTestCase() can put it back.
    LogSink m_previous;

    // Stores the bytes unchanged under a new name and returns its path. The file is closed when
    // the function returns, so the contents are on hand for a loader that opens the path
    // afterwards.
    QString write(const QByteArray &contents)
    {
        // Shared by all callers, so no row meets a file left by an earlier one.
        static int serial = 0;
        const QString path = m_dir.filePath(QStringLiteral("devices-%1.json").arg(++serial));
        QFile file(path);
        // QVERIFY cannot serve here, as it leaves with a plain return and this function has a
        // value to give. qFatal ends the whole run instead.
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write fixture");
        file.write(contents);
        return path;
    }

    static Fields fieldsOf(const Device &d)
    {
        // Qt compares a null string and an empty one as equal, so a plain comparison could not
        // tell an absent member from "". Writing null as "~" makes the difference visible: absent
        // gives "~", present but empty gives "".
        auto show = [](const QString &s) { return s.isNull() ? QStringLiteral("~") : s; };
        return {show(d.name()), show(d.chip()), show(d.device_type()), show(d.baud()),
                show(d.programmer())};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The sink captures this and appends to m_log, so it must not outlive the test object.
        // That is why cleanupTestCase() has to restore the former one.
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
    }
    void cleanupTestCase() { setLogSink(m_previous); }
    // Qt Test calls this before every data row, not just once per function. Without it a check
    // such as m_log.size() being 1 would count lines from earlier rows.
    void init() { m_log.clear(); }

    void entries_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QList<Fields>>("expected");

        QTest::newRow("five members")
            << QByteArray(R"({"devices":[{"name":"Uno","chip":"ATmega328P","device":"atmega328p",
                              "baud":"115200","programmer":"arduino"}]})")
            << QList<Fields>{{"Uno", "ATmega328P", "atmega328p", "115200", "arduino"}};
        // The profile's device_type() is filled from the member "device". A member spelt
        // "device_type" is ignored like any unknown one, so the field stays none.
        QTest::newRow("device_type is not the member name")
            << QByteArray(R"({"devices":[{"name":"X","device_type":"atmega328p"}]})")
            << QList<Fields>{{"X", "~", "~", "~", "~"}};
        QTest::newRow("names match case") << QByteArray(R"({"devices":[{"Name":"X","chip":"c"}]})")
                                          << QList<Fields>{{"~", "c", "~", "~", "~"}};
        QTest::newRow("extra members are ignored")
            << QByteArray(R"({"version":3,"devices":[{"name":"U","chip":"C","device":"d",
                              "baud":"9600","programmer":"p","colour":"teal","pins":[1,2]}]})")
            << QList<Fields>{{"U", "C", "d", "9600", "p"}};
        // Numbers are accepted where text is expected: 57600 without quotes reads as "57600", the
        // same as the quoted form.
        QTest::newRow("whole numbers become digits")
            << QByteArray(R"({"devices":[{"name":328,"baud":57600,"device":"m"}]})")
            << QList<Fields>{{"328", "~", "m", "57600", "~"}};
        QTest::newRow("empty strings are kept, not none")
            << QByteArray(R"({"devices":[{"name":"","baud":""}]})")
            << QList<Fields>{{"", "~", "~", "", "~"}};
        QTest::newRow("duplicates both listed")
            << QByteArray(R"({"devices":[{"name":"A","baud":"1"},{"name":"A","baud":"1"}]})")
            << QList<Fields>{{"A", "~", "~", "1", "~"}, {"A", "~", "~", "1", "~"}};
        QTest::newRow("three in file order")
            << QByteArray(R"({"devices":[{"name":"A"},{"name":"B"},{"name":"C"}]})")
            << QList<Fields>{
                   {"A", "~", "~", "~", "~"}, {"B", "~", "~", "~", "~"}, {"C", "~", "~", "~", "~"}};
        // The mark's bytes need an ordinary literal, as a raw one would keep the backslashes as
        // text. The two are joined by the compiler, so the file starts with EF BB BF and then the
        // brace.
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf"
                                                       R"({"devices":[{"name":"A"}]})")
                                         << QList<Fields>{{"A", "~", "~", "~", "~"}};
        // The 7 is not dropped: it keeps its place in the list as a profile with all five fields
        // none, and entries() expects no log line for it.
        QTest::newRow("non-object element still gives a profile")
            << QByteArray(R"({"devices":[{"name":"A"},7]})")
            << QList<Fields>{{"A", "~", "~", "~", "~"}, {"~", "~", "~", "~", "~"}};
    }

    void entries()
    {
        QFETCH(QByteArray, json);
        QFETCH(QList<Fields>, expected);
        const std::vector<Device> devices = loadCatalogue(write(json));
        QList<Fields> actual;
        for (const Device &d : devices) {
            actual << fieldsOf(d);
            // Holds for nameless profiles as well, where both sides are none.
            QCOMPARE(d.description(), d.name());
        }
        QCOMPARE(actual, expected);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

    void faults_data()
    {
        // Null and empty differ here: QByteArray() means that no file is written, while
        // QByteArray("") in the last row writes a file of zero bytes. The first cannot be read,
        // the second is not valid JSON.
        QTest::addColumn<QByteArray>("json"); // null: the file is missing
        QTest::addColumn<QString>("fault");

        QTest::newRow("missing") << QByteArray() << "cannot be read";
        QTest::newRow("not UTF-8")
            << QByteArray("{\"devices\":[{\"name\":\"\xff\xfe\"}]}") << "not valid UTF-8";
        // C3 opens a two-byte sequence that never gets its second byte. It stands after the
        // closing brace, so the encoding has to be checked over the whole file and not just inside
        // strings.
        QTest::newRow("not UTF-8 outside strings")
            << QByteArray("{\"devices\":[{\"name\":\"A\"}]}\xc3") << "not valid UTF-8";
        // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow
        // although the bit pattern looks well formed.
        QTest::newRow("UTF-16 surrogate in UTF-8")
            << QByteArray("{\"devices\":[{\"name\":\"\xed\xa0\x80\"}]}") << "not valid UTF-8";
        QTest::newRow("malformed")
            << QByteArray(R"({"devices":[{"name":"A",}]})") << "not valid JSON";
        // A lone 42 counts as malformed, whereas the top-level array in the next row passes as
        // JSON and fails only for want of a "devices" member.
        QTest::newRow("bare scalar") << QByteArray("42") << "not valid JSON";
        QTest::newRow("top-level array")
            << QByteArray(R"([{"name":"A"}])") << "no \"devices\" array";
        QTest::newRow("devices not an array")
            << QByteArray(R"({"devices":{"name":"A"}})") << "no \"devices\" array";
        QTest::newRow("no devices member")
            << QByteArray(R"({"boards":[]})") << "no \"devices\" array";
        QTest::newRow("empty array") << QByteArray(R"({"devices":[]})") << "lists no devices";
        QTest::newRow("empty file") << QByteArray("") << "not valid JSON";
    }

    // The middle one of three entries holds a control character in one member: it alone
    // is left out, with one line naming the file, the entry and the member.
    void controlCharactersInValues_data()
    {
        QTest::addColumn<QByteArray>("member"); // with its value, as the file spells it
        QTest::addColumn<QString>("named");     // the member the line names
        // The NUL is appended as a single char because a QByteArray built from a C string stops at
        // the first NUL. Written inside the literal, it would cut the member short.
        QTest::newRow("raw NUL in device") << QByteArray("\"device\":\"m328") + '\0' + "p\""
                                           << "device";
        QTest::newRow("escaped NUL in device")
            << QByteArray("\"device\":\"atmega328p\\u0000-x\"") << "device";
        QTest::newRow("NUL in programmer")
            << QByteArray("\"programmer\":\"ard\\u0000\"") << "programmer";
        QTest::newRow("newline in name") << QByteArray("\"name\":\"B\\nDriver evil\"") << "name";
        QTest::newRow("escape in baud") << QByteArray("\"baud\":\"\\u001b[2J115200\"") << "baud";
        QTest::newRow("DEL in chip") << QByteArray("\"chip\":\"ATmega\x7f\"") << "chip";
        // U+0085 lies above the ASCII range, in the second block of control characters, so testing
        // for values below a blank is not enough to catch it.
        QTest::newRow("C1 NEL in device") << QByteArray("\"device\":\"m\\u0085\"") << "device";
    }

    void controlCharactersInValues()
    {
        QFETCH(QByteArray, member);
        QFETCH(QString, named);
        // When the member under test is the name itself it takes the place of "name":"B", so that
        // the entry does not carry two names.
        const QString path =
            write(R"({"devices":[{"name":"A","device":"a"},{)" +
                  (named == QLatin1String("name") ? member : R"("name":"B",)" + member) +
                  R"(},{"name":"C","device":"c"}]})");
        const std::vector<Device> devices = loadCatalogue(path);
        QList<Fields> actual;
        for (const Device &d : devices)
            actual << fieldsOf(d);
        QCOMPARE(actual, (QList<Fields>{{"A", "~", "a", "~", "~"}, {"C", "~", "c", "~", "~"}}));
        // One line in all: the bad entry is reported once, and its good neighbours say nothing.
        QCOMPARE(m_log.size(), 1);
        const QString line = m_log.first();
        QVERIFY2(line.contains(path), qPrintable(line));
        // Entries are counted from 1, so the middle one is 2. The closing quote is left out of the
        // pattern because in the name row more text follows the B.
        QVERIFY2(line.contains(QLatin1String("entry 2 (\"B")), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("control character in \"%1\"").arg(named)),
                 qPrintable(line));
        // The log line itself must hold nothing below U+0020. The newline in the name row would
        // otherwise split one report into two.
        QVERIFY2(std::none_of(line.cbegin(), line.cend(), [](QChar c) { return c < u' '; }),
                 qPrintable(line));
    }

    // The optional "maximum_size" member: how much flash a sketch may use, or, when it is
    // no whole number of bytes of at least 1, the entry left out with one line, as for a
    // bad "reset".
    void maximumSizeMember_data()
    {
        QTest::addColumn<QByteArray>("member"); // as the file spells it; empty: none
        // Zero serves two cases, the member being absent and its value being refused. The test
        // tells them apart by whether member is empty.
        QTest::addColumn<qint64>("size");       // what the middle profile says; 0: left out

        QTest::newRow("absent: not checked") << QByteArray() << qint64(0);
        QTest::newRow("the Uno's") << QByteArray(R"("maximum_size":32256)") << qint64(32256);
        QTest::newRow("one byte") << QByteArray(R"("maximum_size":1)") << qint64(1);
        // 2.5e5 is 250000, a whole number, so what counts is the value and not how it is spelt.
        QTest::newRow("written with an exponent")
            << QByteArray(R"("maximum_size":2.5e5)") << qint64(250000);
        QTest::newRow("zero") << QByteArray(R"("maximum_size":0)") << qint64(0);
        QTest::newRow("negative") << QByteArray(R"("maximum_size":-32256)") << qint64(0);
        QTest::newRow("a fraction") << QByteArray(R"("maximum_size":32256.5)") << qint64(0);
        QTest::newRow("text") << QByteArray(R"("maximum_size":"32256")") << qint64(0);
        QTest::newRow("null") << QByteArray(R"("maximum_size":null)") << qint64(0);
        // 1e300 is a whole number on paper but far beyond qint64, whose limit is about 9.2e18, so
        // it must be refused before any conversion.
        QTest::newRow("beyond exact whole numbers")
            << QByteArray(R"("maximum_size":1e300)") << qint64(0);
    }
    void maximumSizeMember()
    {
        QFETCH(QByteArray, member);
        QFETCH(qint64, size);
        const QString path =
            write(R"({"devices":[{"name":"A"},{"name":"B")" +
                  (member.isEmpty() ? QByteArray() : "," + member) + R"(},{"name":"C"}]})");
        const std::vector<Device> devices = loadCatalogue(path);
        QStringList names;
        for (const Device &d : devices)
            names << d.name();
        // An absent member loads with size 0 and a positive size loads with that size. Anything
        // else must lose entry B and leave A and C.
        if (size > 0 || member.isEmpty()) {
            QCOMPARE(names, (QStringList{"A", "B", "C"}));
            // The index is within range because the names were compared just before, and a
            // mismatch there would have returned already.
            QCOMPARE(devices.at(1).maximumSize(), size);
            QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
        } else {
            QCOMPARE(names, (QStringList{"A", "C"}));
            QCOMPARE(m_log.size(), 1);
            const QString line = m_log.first();
            QVERIFY2(line.contains(path), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("entry 2 (\"B\")")), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("\"maximum_size\"")), qPrintable(line));
            QVERIFY2(line.endsWith(QLatin1String("; that profile is left out")), qPrintable(line));
        }
        // A has no such member in any row, so it reads 0 whatever became of its neighbour.
        QCOMPARE(devices.front().maximumSize(), qint64(0));
    }

    // The optional "usb" member: the ids a profile fits, or, when malformed, the entry
    // left out with one line naming it and the member while the others load.
    void usbMember_data()
    {
        QTest::addColumn<QByteArray>("usb");  // the member as the file spells it; empty: none
        QTest::addColumn<QStringList>("ids"); // what the middle profile lists
        QTest::addColumn<QString>("fault");   // the line's words, or empty when it loads

        QTest::newRow("absent") << QByteArray() << QStringList() << QString();
        // An empty list is not a fault: it loads and reads the same as no member at all.
        QTest::newRow("empty list") << QByteArray(R"("usb":[])") << QStringList() << QString();
        QTest::newRow("two ids, upper case read as lower")
            << QByteArray(R"("usb":["2341:0042","2A03:0010"])")
            << QStringList{"2341:0042", "2a03:0010"} << QString();
        QTest::newRow("one string, not a list")
            << QByteArray(R"("usb":"2341:0042")") << QStringList() << "not a list of USB ids";
        // Items are counted from 1, so the bare number in second place is item 2. One bad item
        // costs the whole entry, including the good id before it.
        QTest::newRow("number in the list")
            << QByteArray(R"("usb":["2341:0042",2341])") << QStringList() << "item 2";
        QTest::newRow("decimal-looking, no colon")
            << QByteArray(R"("usb":["23410042"])") << QStringList() << "item 1";
        QTest::newRow("not hex") << QByteArray(R"("usb":["2341:00g2"])") << QStringList()
                                 << "item 1";
        QTest::newRow("too long") << QByteArray(R"("usb":["2341:00420"])") << QStringList()
                                  << "item 1";
        QTest::newRow("0x prefix")
            << QByteArray(R"("usb":["0x2341:0x0042"])") << QStringList() << "item 1";
        // Ids are not trimmed: a single leading blank is enough for refusal.
        QTest::newRow("padded") << QByteArray(R"("usb":[" 2341:0042"])") << QStringList()
                                << "item 1";
        QTest::newRow("null") << QByteArray(R"("usb":null)") << QStringList()
                              << "not a list of USB ids";
    }

    void usbMember()
    {
        QFETCH(QByteArray, usb);
        QFETCH(QStringList, ids);
        QFETCH(QString, fault);
        const QString path =
            write(R"({"devices":[{"name":"A","usb":["2341:0043"]},{"name":"B")" +
                  (usb.isEmpty() ? QByteArray() : "," + usb) + R"(},{"name":"C"}]})");
        const std::vector<Device> devices = loadCatalogue(path);
        QStringList names;
        for (const Device &d : devices)
            names << d.name();
        if (fault.isEmpty()) {
            QCOMPARE(names, (QStringList{"A", "B", "C"}));
            QCOMPARE(devices.at(1).usb(), ids);
            QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
            // left(4) takes the digits before the colon and mid(5) those after it, so "2a03:0010"
            // asks for "2A03" and "0010". The upper case shows that matching ignores letter case,
            // although the ids are stored in lower case.
            for (const QString &id : ids)
                QVERIFY(devices.at(1).fitsUsb(id.left(4).toUpper(), id.mid(5)));
        } else {
            QCOMPARE(names, (QStringList{"A", "C"}));
            QCOMPARE(m_log.size(), 1);
            const QString line = m_log.first();
            QVERIFY2(line.contains(path), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("entry 2 (\"B\")")), qPrintable(line));
            QVERIFY2(line.contains(QLatin1String("\"usb\"")), qPrintable(line));
            QVERIFY2(line.contains(fault), qPrintable(line));
        }
        // Checked for accepted and refused rows alike, so a bad list in B must leave A's ids as
        // they were.
        QCOMPARE(devices.front().usb(), QStringList{"2341:0043"});
        QVERIFY(devices.front().fitsUsb("2341", "0043"));
        QVERIFY(!devices.front().fitsUsb("2341", "0042"));
        // Unknown ids fit no profile that lists some; null must not act as a wildcard.
        QVERIFY(!devices.front().fitsUsb(QString(), QString()));
    }

    // How a board is reset into its bootloader: one value is known. Any other leaves its
    // entry out with one line, as a board reset the wrong way is not reset at all.
    void resetMember_data()
    {
        // The bytes are the JSON value with its own quotes. The "empty" row is therefore two quote
        // characters and not null, and only a null array leaves the member out.
        QTest::addColumn<QByteArray>("member"); // the middle entry's "reset", as spelt
        QTest::addColumn<QString>("refusal");   // empty: accepted
        QTest::addColumn<Device::Reset>("reset");
        QTest::newRow("the touch")
            << QByteArray(R"("1200-baud touch")") << QString() << Device::Reset::Touch1200;
        QTest::newRow("absent") << QByteArray() << QString() << Device::Reset::None;
        QTest::newRow("other words")
            << QByteArray(R"("double tap")") << R"(unknown "reset" value "double tap")"
            << Device::Reset::None;
        QTest::newRow("letter case counts")
            << QByteArray(R"("1200-Baud Touch")") << R"(unknown "reset" value "1200-Baud Touch")"
            << Device::Reset::None;
        QTest::newRow("empty") << QByteArray(R"("")") << R"(unknown "reset" value "")"
                               << Device::Reset::None;
        QTest::newRow("a number") << QByteArray("1200") << R"("reset" value that is not text)"
                                  << Device::Reset::None;
        QTest::newRow("null") << QByteArray("null") << R"("reset" value that is not text)"
                              << Device::Reset::None;
        // The file holds \n as an escape, which parses to a real newline. The log must show U+FFFD
        // in its place, or the rest of the value would look like a report of its own. The escape
        // in the expected text takes exactly four hex digits, so the D of "Device" is not
        // swallowed.
        QTest::newRow("a forged line")
            << QByteArray(R"("x\nDevice catalogue: fine")")
            << "unknown \"reset\" value \"x\uFFFDDevice catalogue: fine\"" << Device::Reset::None;
    }

    void resetMember()
    {
        QFETCH(QByteArray, member);
        QFETCH(QString, refusal);
        QFETCH(Device::Reset, reset);
        // The test is isNull() and not isEmpty(), so the member is written for whatever value the
        // row gives.
        const QByteArray middle = R"({"name":"Leonardo","device":"atmega32u4")" +
                                  (member.isNull() ? QByteArray() : R"(,"reset":)" + member) + "}";
        const QString path = write(R"({"devices":[{"name":"A"},)" + middle + R"(,{"name":"C"}]})");
        const std::vector<Device> devices = loadCatalogue(path);
        QStringList names;
        for (const Device &d : devices)
            names << d.name();
        if (refusal.isEmpty()) {
            QCOMPARE(names, (QStringList{"A", "Leonardo", "C"}));
            QCOMPARE(devices[1].reset(), reset);
            QCOMPARE(devices[0].reset(), Device::Reset::None);
            QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
            return;
        }
        QCOMPARE(names, (QStringList{"A", "C"}));
        QCOMPARE(m_log.size(), 1);
        const QString line = m_log.first();
        QVERIFY2(line.contains(path), qPrintable(line));
        QVERIFY2(line.contains(QLatin1String("entry 2 (\"Leonardo\")")), qPrintable(line));
        QVERIFY2(line.contains(refusal), qPrintable(line));
        QVERIFY2(std::none_of(line.cbegin(), line.cend(), [](QChar c) { return c < u' '; }),
                 qPrintable(line));
    }

    // The shipped catalogue: the boards that take the touch say so, the others do not,
    // and those boards fit both of their ids.
    void shippedBoardsAndTheirReset()
    {
        // DERERIV_SOURCE_DIR has to be a quoted string from the build, as it is joined to the
        // literal after it. The test reads the catalogue in the source tree, not an installed
        // copy.
        const std::vector<Device> devices =
            loadCatalogue(QStringLiteral(DERERIV_SOURCE_DIR "/Resources/devices.json"));
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
        // Filled in file order and compared in that order at the end. Adding, renaming or moving a
        // board with the touch in devices.json means changing the expected list too.
        QStringList touched;
        for (const Device &d : devices) {
            if (d.reset() != Device::Reset::Touch1200)
                continue;
            touched << d.name();
            QCOMPARE(d.device_type(), QStringLiteral("atmega32u4"));
            QCOMPARE(d.programmer(), QStringLiteral("avr109"));
            QCOMPARE(d.baud(), QStringLiteral("57600"));
            // The sketch's id and the bootloader's, as Arduino's boards.txt has them.
            const bool leonardo = d.name() == QLatin1String("Arduino Leonardo");
            // The other boards have passed the chip, programmer and speed checks by now; only the
            // two id checks are skipped for them.
            if (!leonardo && d.name() != QLatin1String("Arduino Micro"))
                continue;
            // Both ids matter because the touch makes the board leave the bus and return under its
            // bootloader's id, so a profile with one of them would stop fitting halfway.
            QVERIFY(d.fitsUsb(QStringLiteral("2341"),
                              leonardo ? QStringLiteral("8036") : QStringLiteral("8037")));
            QVERIFY(d.fitsUsb(QStringLiteral("2341"),
                              leonardo ? QStringLiteral("0036") : QStringLiteral("0037")));
        }
        // Every board with its own USB interface, and no other.
        QCOMPARE(touched,
                 (QStringList{"Adafruit Circuit Playground", "Arduino Esplora",
                              "Arduino Industrial 101", "Arduino Leonardo", "Arduino Leonardo ETH",
                              "Arduino Micro", "Arduino Robot Control", "Arduino Robot Motor",
                              "Arduino Yún", "Arduino Yún Mini", "LilyPad Arduino USB",
                              "Linino One"}));
    }

    // What stands in the catalogue's place need not be a file: none of these may block
    // start-up or fill the memory, and each says why it was not used.
    void notAFile_data()
    {
        // Chooses the branch in notAFile() and is also the name of what gets created, so it must
        // differ from row to row.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");

        QTest::newRow("FIFO with no writer") << "fifo"
                                             << "not a regular file";
        QTest::newRow("symlink to /dev/zero") << "zero"
                                              << "not a regular file";
        QTest::newRow("directory") << "directory"
                                   << "not a regular file";
        QTest::newRow("socket") << "socket"
                                << "not a regular file";
        QTest::newRow("valid JSON one byte over 1 MiB") << "overCap"
                                                        << "larger than 1 MiB";
    }

    void notAFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        const QString path = m_dir.filePath(kind);
        const QByteArray name = QFile::encodeName(path);
        int socketFd = -1;
        if (kind == "fifo") {
            // Opening a FIFO for reading normally waits until someone opens it for writing, and
            // nobody does here. The loader has to notice what it is without waiting.
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else if (kind == "zero") {
            // Reading /dev/zero never reaches an end, and its size says nothing of that, so a size
            // check alone would not stop the loader.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else if (kind == "directory") {
            QVERIFY(QDir(m_dir.path()).mkdir(kind));
        } else if (kind == "socket") {
            socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path is a small fixed array. The strict comparison leaves room for the closing
            // zero, which the {} above has already put there. A very long temporary path fails
            // here rather than overrunning the copy.
            QVERIFY(size_t(name.size()) < sizeof address.sun_path);
            std::memcpy(address.sun_path, name.constData(), name.size());
            // Binding is what makes the socket appear in the directory; nothing needs to listen on
            // it.
            QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The contents are valid JSON and one byte over the cap, so size is the only ground
            // for refusal. atTheCap() loads the same kind of file one byte shorter, and together
            // they pin the limit as inclusive.
            file.write(catalogueOfSize(catalogueSizeCap + 1, false));
        }

        QElapsedTimer clock;
        clock.start();
        const bool empty = loadCatalogue(path).empty();
        const qint64 took = clock.elapsed();
        // Closed ahead of the checks, since a failing one returns at once and would leave the
        // descriptor open. It is still -1 for the other kinds.
        if (socketFd >= 0)
            ::close(socketFd);
        QVERIFY(empty);
        QVERIFY2(took < 2000, qPrintable(QStringLiteral("took %1 ms").arg(took)));
        QCOMPARE(m_log.size(), 1);
        // A link is named as the app was told it, and by what it points to.
        const QString named =
            kind == "zero" ? QStringLiteral("%1, a link to /dev/zero,").arg(path) : path;
        QCOMPARE(m_log.first(), QStringLiteral("Device catalogue %1 is %2; no device profiles "
                                               "are available")
                                    .arg(named, fault));
    }

    // Installed, the catalogue is a link to the configuration file: the line names the
    // link the app reads and the file to edit.
    void linkedCatalogueNamesTheFileToEdit_data()
    {
        QTest::addColumn<QByteArray>("json"); // null: the link's target is missing
        QTest::addColumn<QString>("fault");
        QTest::newRow("target missing") << QByteArray() << "cannot be read";
        QTest::newRow("target malformed") << QByteArray(R"({"devices":[)") << "not valid JSON";
        QTest::newRow("target lists none") << QByteArray(R"({"devices":[]})") << "lists no devices";
        QTest::newRow("control character in an entry")
            << QByteArray(R"({"devices":[{"name":"A"},{"name":"B","device":"m\u0000"}]})")
            << "control character in \"device\"";
    }
    void linkedCatalogueNamesTheFileToEdit()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, fault);
        // For a null row the target is only a name that is never written. A symbolic link can be
        // made to it all the same, and it is then left dangling.
        const QString target =
            json.isNull() ? m_dir.filePath(QStringLiteral("etc-absent.json")) : write(json);
        // mkpath() also succeeds when the directory is already there, as it is from the second row
        // on, where mkdir() would fail.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("share")));
        static int serial = 0;
        const QString link = m_dir.filePath(QStringLiteral("share/linked-%1.json").arg(++serial));
        QVERIFY(QFile::link(target, link));
        QString whyNone;
        const bool empty = loadCatalogue(link, &whyNone).empty();
        QCOMPARE(m_log.size(), 1);
        const QString line = m_log.first();
        const QString named = QStringLiteral("%1, a link to %2").arg(link, target);
        QVERIFY2(line.startsWith(QStringLiteral("Device catalogue %1").arg(named)),
                 qPrintable(line));
        QVERIFY2(line.contains(fault), qPrintable(line));
        // In the control character row entry A still loads, so there is no reason to give and only
        // the log line is checked. The other three rows end with no profiles.
        if (empty)
            QVERIFY2(whyNone.startsWith(named + QStringLiteral(", ")) && whyNone.contains(fault),
                     qPrintable(whyNone));
    }

    // Every entry left out, whatever for: each has its line, all of one shape, and what
    // the window is told says that none is usable and where those lines are.
    void everyEntryLeftOut_data()
    {
        QTest::addColumn<QByteArray>("entries"); // the "devices" array's elements
        QTest::addColumn<QStringList>("faults"); // what each entry's line says, in order
        QTest::newRow("a bad \"usb\" member")
            << QByteArray(R"({"name":"Uno","usb":"2341:0043"})")
            << QStringList{R"(has a "usb" member that is not a list of USB ids)"};
        QTest::newRow("a bad \"reset\" member")
            << QByteArray(R"({"name":"Leo","reset":"double tap"},{"name":"Micro","reset":1})")
            << QStringList{R"(has an unknown "reset" value "double tap")",
                           R"(has an unknown "reset" value that is not text)"};
        // The second entry has no name, so its line goes straight from the number to the fault.
        // Its id has two digits after the colon where four are needed.
        QTest::newRow("three reasons")
            << QByteArray(R"({"name":"A","device":"m\u0000"},{"usb":["2341:43"]},)"
                          R"({"name":"C","reset":""})")
            << QStringList{R"(has a control character in "device")",
                           R"(has a "usb" item 1 that is not a USB id of the form vvvv:pppp)",
                           R"(has an unknown "reset" value "")"};
    }
    void everyEntryLeftOut()
    {
        QFETCH(QByteArray, entries);
        QFETCH(QStringList, faults);
        const QString path = write(R"({"devices":[)" + entries + "]}");
        QString whyNone;
        QVERIFY(loadCatalogue(path, &whyNone).empty());
        // One line for each entry plus a closing one for the catalogue: the three-reason row gives
        // 4.
        QCOMPARE(m_log.size(), faults.size() + 1);
        // Group 1 is the entry's number, group 2 its quoted name, which may be absent, and group 3
        // the fault. The path is escaped because its dots would otherwise match any character.
        const QRegularExpression shape(
            QStringLiteral("^Device catalogue %1: entry (\\d+)( \\(\"[^\"]*\"\\))? (.*); that "
                           "profile is left out$")
                .arg(QRegularExpression::escape(path)));
        for (qsizetype i = 0; i < faults.size(); ++i) {
            const QRegularExpressionMatch match = shape.match(m_log.at(i));
            QVERIFY2(match.hasMatch(), qPrintable(m_log.at(i)));
            // The lines must come in file order and count from 1, so the line at index 0 speaks of
            // entry 1.
            QCOMPARE(match.captured(1).toInt(), i + 1);
            QCOMPARE(match.captured(3), faults.at(i));
        }
        QCOMPARE(m_log.last(), QStringLiteral("Device catalogue %1 has no usable entry; no "
                                              "device profiles are available")
                                   .arg(path));
        // The text for the window differs from the last log line: it drops the "Device catalogue"
        // opening and points to the log for the separate reasons.
        QCOMPARE(whyNone, QStringLiteral("%1 has no usable entry; the system log (journalctl -t "
                                         "dereriv) says why each one was left out")
                              .arg(path));
    }

    void atTheCap_data()
    {
        QTest::addColumn<bool>("oneName");
        QTest::newRow("1 MiB of board entries") << false;
        QTest::newRow("1 MiB in one name") << true;
    }

    void atTheCap()
    {
        QFETCH(bool, oneName);
        const QByteArray json = catalogueOfSize(catalogueSizeCap, oneName);
        // Guards the fixture itself: a file shorter than the cap would load without testing the
        // limit.
        QCOMPARE(json.size(), catalogueSizeCap);
        const std::vector<Device> devices = loadCatalogue(write(json));
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
        if (oneName) {
            QCOMPARE(devices.size(), size_t(1));
            // The name is the cap less the 47 bytes around it, so this fails if a long string is
            // cut.
            QVERIFY(devices.front().name().size() > catalogueSizeCap - 100);
            QCOMPARE(devices.front().device_type(), QStringLiteral("atmega328p"));
        } else {
            // An entry with its comma takes roughly 100 bytes, so 1 MiB holds about 10,000 of them
            // and 5000 is a loose lower bound.
            QVERIFY(devices.size() > 5000);
            // Boards are numbered from 0, so the last of n must be n - 1. This shows that none was
            // lost at the end of the file.
            QCOMPARE(devices.back().name(), QStringLiteral("Board %1").arg(devices.size() - 1));
        }
    }

    // Takes its rows from faults_data() near the top. Whatever is wrong with the file, the outcome
    // has one form: no profiles, and a single line with the path and the fault.
    void faults()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, fault);
        const QString path =
            json.isNull() ? m_dir.filePath(QStringLiteral("absent.json")) : write(json);
        QVERIFY(loadCatalogue(path).empty());
        QCOMPARE(m_log.size(), 1);
        QVERIFY2(m_log.first().contains(path), qPrintable(m_log.first()));
        QVERIFY2(m_log.first().contains(fault), qPrintable(m_log.first()));
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include has to follow
// the class, because a Q_OBJECT class defined in a .cpp file gets its meta-object code that way.
QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
