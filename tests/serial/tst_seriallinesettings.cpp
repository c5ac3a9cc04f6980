// The line settings' termios form, without a device. Every setting must show in the line
// made from a line found with every flag off and from one with every flag on, so that a
// flag that is never set, or never cleared, shows; and the read-back check must see a
// change in each attribute that the settings decide.
#include "seriallinesettings.h"

#include <QTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <termios.h>

namespace {

// A starting line for appliedTo() with a label, which the checks pass to QVERIFY2 so that a
// failure tells which start it came from.
struct Found
{
    const char *name;
    termios line;
};

// The flags-off line comes first, and readBackSeesEachAttribute() picks it with first().
QList<Found> foundLines()
{
    termios nothing{}; // 5 data bits, no receiver, 0 baud
    termios everything;
    // Filling every byte also sets c_cc and the speed fields, so VMIN and VTIME start at 255 here
    // and at 0 in the other line; neither start already holds the expected 1 and 2.
    std::memset(&everything, 0xff, sizeof everything);
    return {{"found with every flag off", nothing}, {"found with every flag on", everything}};
}

} // namespace

// Three data-driven tests cover the settings from different sides: the termios line they produce,
// the rates they refuse, and the comparison that detects a line differing from the one wanted. Qt
// Test runs each _data slot first and then its test once per row. Only termios structures in
// memory are touched, so no port or pty is needed.
class TestSerialLineSettings : public QObject
{
    Q_OBJECT

private slots:
    void lineMadeFromTheSettings_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<SerialLineSettings::Parity>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<bool>("rtsCts");
        QTest::addColumn<bool>("echo");
        QTest::addColumn<uint>("speed");
        QTest::addColumn<uint>("cflags"); // of PARENB | PARODD | CSTOPB | CRTSCTS

        using P = SerialLineSettings::Parity;
        QTest::newRow("defaults: 19200, 8 data bits, no parity, 1 stop bit")
            << 19200 << P::None << 1 << false << false << uint(B19200) << uint(0);
        QTest::newRow("odd parity")
            << 19200 << P::Odd << 1 << false << false << uint(B19200) << uint(PARENB | PARODD);
        QTest::newRow("even parity")
            << 19200 << P::Even << 1 << false << false << uint(B19200) << uint(PARENB);
        QTest::newRow("2 stop bits")
            << 19200 << P::None << 2 << false << false << uint(B19200) << uint(CSTOPB);
        // Together with the rows for 1 and 2, this shows that a count above 2 still ends in the
        // single CSTOPB flag.
        QTest::newRow("3 stop bits are 2")
            << 19200 << P::None << 3 << false << false << uint(B19200) << uint(CSTOPB);
        QTest::newRow("RTS/CTS flow control")
            << 19200 << P::None << 1 << true << false << uint(B19200) << uint(CRTSCTS);
        // Echo is a local flag, so the expected control flags stay 0 and the effect is checked
        // through ECHO in c_lflag.
        QTest::newRow("echo") << 19200 << P::None << 1 << false << true << uint(B19200) << uint(0);
        QTest::newRow("57600") << 57600 << P::None << 1 << false << false << uint(B57600)
                               << uint(0);
        QTest::newRow("all at once: 115200, odd parity, 2 stop bits, RTS/CTS, echo")
            << 115200 << P::Odd << 2 << true << true << uint(B115200)
            << uint(PARENB | PARODD | CSTOPB | CRTSCTS);
        // The rate is refused, yet appliedTo() must still give a usable line at the default speed;
        // refusals() checks the error code for the same rate.
        QTest::newRow("an unknown rate leaves 19200")
            << 12345 << P::None << 1 << false << false << uint(B19200) << uint(0);
    }
    void lineMadeFromTheSettings()
    {
        QFETCH(int, baud);
        QFETCH(SerialLineSettings::Parity, parity);
        QFETCH(int, stopBits);
        QFETCH(bool, rtsCts);
        QFETCH(bool, echo);
        QFETCH(uint, speed);
        QFETCH(uint, cflags);

        SerialLineSettings settings;
        settings.setBaudRate(baud);
        settings.setParity(parity);
        settings.setNumberOfStopBits(stopBits);
        settings.setUsesRTSCTSFlowControl(rtsCts);
        settings.setShouldEchoReceivedData(echo);

        // Both starts must lead to the same expectations, because the result may depend on the
        // settings alone and not on what was found.
        for (const auto &[where, found] : foundLines()) {
            const termios line = settings.appliedTo(found);
            // Only the flags-off start really tests this, as on Linux CS8 has all the CSIZE bits
            // set and the flags-on line therefore already reads as 8 data bits.
            QVERIFY2((line.c_cflag & CSIZE) == CS8, where);
            // Comparing the whole mask for equality also catches a flag that is set without being
            // asked for, such as PARODD left over when parity is none.
            QVERIFY2((line.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS)) == cflags, where);
            QVERIFY2((line.c_cflag & (CREAD | CLOCAL | HUPCL)) == (CREAD | CLOCAL | HUPCL), where);
            QVERIFY2(bool(line.c_lflag & ECHO) == echo, where);
            // Raw: no line editing, signals or conversions either way.
            QVERIFY2((line.c_lflag & (ICANON | ISIG | IEXTEN | ECHONL)) == 0, where);
            QVERIFY2((line.c_iflag &
                      (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON)) == 0,
                     where);
            QVERIFY2((line.c_oflag & OPOST) == 0, where);
            // In termios terms, a blocking read waits for the first byte and then returns once 0.2
            // seconds pass without another, VTIME being in tenths of a second.
            QVERIFY2(line.c_cc[VMIN] == 1 && line.c_cc[VTIME] == 2, where);
            QVERIFY2(cfgetispeed(&line) == speed && cfgetospeed(&line) == speed, where);
            // A line must equal itself; without this, a sameLine() that always answered false
            // would pass readBackSeesEachAttribute().
            QVERIFY2(SerialLineSettings::sameLine(line, line), where);
        }
    }

    void refusals_data()
    {
        QTest::addColumn<int>("baud");
        // The value is an errno code, with 0 meaning that the rate is accepted.
        QTest::addColumn<int>("refusal");
        QTest::newRow("50, the lowest rate") << 50 << 0;
        QTest::newRow("4000000, the highest rate") << 4000000 << 0;
        QTest::newRow("12345, no termios rate") << 12345 << EINVAL;
        QTest::newRow("4000001, above the highest") << 4000001 << EINVAL;
        QTest::newRow("0, which termios takes as a hang-up") << 0 << EINVAL;
        QTest::newRow("negative") << -9600 << EINVAL;
    }
    void refusals()
    {
        QFETCH(int, baud);
        QFETCH(int, refusal);
        SerialLineSettings settings;
        settings.setBaudRate(baud);
        QCOMPARE(settings.refusal(), refusal);

        termios line{};
        // A known starting speed makes both outcomes visible. No accepted row may use 9600, since
        // the check below takes a speed other than B9600 as proof that setSpeed() changed the
        // line.
        cfsetspeed(&line, B9600);
        const termios before = line;
        QCOMPARE(SerialLineSettings::setSpeed(line, baud), refusal == 0);
        // A refused rate must leave the structure unchanged byte for byte, while an accepted one
        // must set input and output speed alike. For 12345, setSpeed() returns false and the line
        // stays at B9600.
        if (refusal != 0)
            QVERIFY(std::memcmp(&line, &before, sizeof line) == 0);
        else
            QVERIFY(cfgetospeed(&line) != B9600 && cfgetispeed(&line) == cfgetospeed(&line));
    }

    // tcsetattr() reports success when any one attribute took, so the read-back is all
    // that tells a refused setting: a change to any attribute the settings decide must
    // make the line another.
    void readBackSeesEachAttribute_data()
    {
        QTest::addColumn<int>("attribute");
        // Each row carries just an index into attributeChanges(), so a new entry in that table
        // becomes a test row without further work.
        for (int i = 0; i < int(attributeChanges().size()); ++i)
            QTest::newRow(attributeChanges()[i].first) << i;
    }
    void readBackSeesEachAttribute()
    {
        QFETCH(int, attribute);
        SerialLineSettings settings;
        // Odd parity sets PARENB and PARODD. With the default of no parity, the "no parity" and
        // "even parity" changes would clear flags that are already clear, and the two lines would
        // be equal.
        settings.setParity(SerialLineSettings::Parity::Odd); // so that clearing a flag shows too
        const termios wanted = settings.appliedTo(foundLines().first().line);
        termios actual = wanted;
        // Exactly one change is made to a copy of the wanted line, so a failure points to the one
        // attribute that sameLine() overlooks.
        attributeChanges()[attribute].second(actual);
        QVERIFY(!SerialLineSettings::sameLine(wanted, actual));
    }

private:
    using Change = std::pair<const char *, std::function<void(termios &)>>;
    // Kept out of the slots section so that Qt Test does not run it as a test.
    static const std::vector<Change> &attributeChanges()
    {
        // Each entry has to alter the line made in readBackSeesEachAttribute(), or its row fails
        // without telling anything about sameLine(). The speed entries use B9600 because that line
        // has the default 19200. The "7 data bits" entry clears CSIZE first: on Linux CS8 is 0x30
        // and CS7 is 0x20, so merely adding CS7 would leave 8 data bits.
        static const std::vector<Change> changes{
            {"7 data bits", [](termios &t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; }},
            {"no parity", [](termios &t) { t.c_cflag &= ~PARENB; }},
            {"even parity", [](termios &t) { t.c_cflag &= ~PARODD; }},
            {"2 stop bits", [](termios &t) { t.c_cflag |= CSTOPB; }},
            {"RTS/CTS", [](termios &t) { t.c_cflag |= CRTSCTS; }},
            {"receiver off", [](termios &t) { t.c_cflag &= ~CREAD; }},
            {"modem status heeded", [](termios &t) { t.c_cflag &= ~CLOCAL; }},
            {"lines kept at close", [](termios &t) { t.c_cflag &= ~HUPCL; }},
            {"echo", [](termios &t) { t.c_lflag |= ECHO; }},
            {"canonical input", [](termios &t) { t.c_lflag |= ICANON; }},
            {"signal characters", [](termios &t) { t.c_lflag |= ISIG; }},
            {"extended input", [](termios &t) { t.c_lflag |= IEXTEN; }},
            {"output processing", [](termios &t) { t.c_oflag |= OPOST; }},
            {"VMIN", [](termios &t) { t.c_cc[VMIN] = 0; }},
            {"VTIME", [](termios &t) { t.c_cc[VTIME] = 0; }},
            {"input speed", [](termios &t) { cfsetispeed(&t, B9600); }},
            {"output speed", [](termios &t) { cfsetospeed(&t, B9600); }},
        };
        return changes;
    }
};

// No application object is created, which suffices because nothing here uses an event loop.
QTEST_APPLESS_MAIN(TestSerialLineSettings)
#include "tst_seriallinesettings.moc"
