// Which line a port puts on and back, for every order of open, suspension, rate and
// close, without a device: each line is told apart by its rate.
#include "lineownership.h"

#include <QTest>

namespace {

// "-" for none, else the line's rate.
QString rateOf(const std::optional<termios> &line)
{
    // Empty means no line to put on or back, which the expected lists write as "-".
    if (!line)
        return QStringLiteral("-");
    // Only the rates the rows use have names; another one shows as "?" and so fails the comparison
    // instead of passing for a known line.
    switch (cfgetospeed(&*line)) {
    case B9600:
        return QStringLiteral("9600");
    case B19200:
        return QStringLiteral("19200");
    case B57600:
        return QStringLiteral("57600");
    case B115200:
        return QStringLiteral("115200");
    default:
        return QStringLiteral("?");
    }
}

termios lineAt(speed_t speed)
{
    // Zeroed first, so two lines differ in nothing but their speed; cfsetspeed() sets input and
    // output alike, and rateOf() reads the output one.
    termios line{};
    cfsetspeed(&line, speed);
    return line;
}

} // namespace

class TestLineOwnership : public QObject
{
    Q_OBJECT

private slots:
    // Steps: "open 9600" (the line found at open), "suspend", "resume", "rate 57600",
    // "close". After each: "put on/put back", the line the step returns to put on and
    // what close would put back then. The port's settings ask for 19200.
    void transitions_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("open and close")
            << QStringList{"open 9600", "close"} << QStringList{"19200/9600", "-/-"};
        QTest::newRow("an upload while reading") << QStringList{"open 9600", "suspend", "resume"}
                                                 << QStringList{"19200/9600", "-/-", "19200/9600"};
        QTest::newRow("two uploads at once: the last resume gives the line back")
            << QStringList{"open 9600", "suspend", "suspend", "resume", "resume"}
            << QStringList{"19200/9600", "-/-", "-/-", "-/-", "19200/9600"};
        // The open returns nothing, as the line is still lent out, but 115200 is remembered as
        // found: the resume then puts on 19200 and a close would put back 115200.
        QTest::newRow("opened during an upload: the line waits for its end")
            << QStringList{"suspend", "open 115200", "resume", "close"}
            << QStringList{"-/-", "-/-", "19200/115200", "-/-"};
        // The second open finds 115200, which may be the upload's doing, so the 9600 found before
        // the suspension stays the line to put back.
        QTest::newRow("closed and opened again during an upload: the line from before it")
            << QStringList{"open 9600", "suspend", "close", "open 115200", "resume"}
            << QStringList{"19200/9600", "-/-", "-/-", "-/-", "19200/9600"};
        // The close outside a suspension ends the claim on 9600; the open during the second upload
        // therefore counts with its own 115200.
        QTest::newRow("a second upload after the first: what was found at its start")
            << QStringList{"open 9600", "suspend",     "resume", "close",
                           "suspend",   "open 115200", "resume"}
            << QStringList{"19200/9600", "-/-", "19200/9600", "-/-", "-/-", "-/-", "19200/115200"};
        QTest::newRow("closed at the upload's start, nothing to put on at its end")
            << QStringList{"suspend", "resume", "open 9600"}
            << QStringList{"-/-", "-/-", "19200/9600"};
        QTest::newRow("a rate while reading goes on at once")
            << QStringList{"open 9600", "rate 57600", "close"}
            << QStringList{"19200/9600", "57600/9600", "-/-"};
        // The new rate replaces the 19200 to put on at the resume, while the line to put back
        // stays 9600.
        QTest::newRow("a rate during an upload waits for its end")
            << QStringList{"open 9600", "suspend", "rate 57600", "resume"}
            << QStringList{"19200/9600", "-/-", "-/-", "57600/9600"};
        QTest::newRow("a rate while closed is the settings' affair")
            << QStringList{"rate 57600", "open 9600"} << QStringList{"-/-", "19200/9600"};
        // No suspension precedes this resume, so it too returns nothing and 9600 stays due at
        // close.
        QTest::newRow("an unknown rate changes nothing")
            << QStringList{"open 9600", "rate 12345", "resume"}
            << QStringList{"19200/9600", "-/9600", "-/9600"};
        // The stray resume must not be counted: at minus one, the suspend after it would only
        // reach zero and 9600 would still show as due.
        QTest::newRow("a resume without an upload gives nothing")
            << QStringList{"open 9600", "resume", "suspend"}
            << QStringList{"19200/9600", "-/9600", "-/-"};
    }
    void transitions()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        // Each step adds one entry to seen, so a row with lists of unequal length is a mistake in
        // the row itself.
        QCOMPARE(steps.size(), expected.size());

        SerialLineSettings settings;
        settings.setBaudRate(19200);
        LineOwnership line;
        QStringList seen;
        for (const QString &step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            // Fresh for each step, so that suspend and close, which return no line, show "-".
            std::optional<termios> putOn;
            if (words[0] == QLatin1String("open")) {
                const int rate = words[1].toInt();
                // Any rate but 9600 is taken as 115200 here; a row opening at a third rate needs
                // this line extended.
                putOn = line.onOpen(lineAt(rate == 9600 ? B9600 : B115200), settings);
            } else if (words[0] == QLatin1String("suspend")) {
                line.onSuspend();
            } else if (words[0] == QLatin1String("resume")) {
                putOn = line.onResume();
            } else if (words[0] == QLatin1String("rate")) {
                putOn = line.onSpeed(words[1].toInt());
            } else if (words[0] == QLatin1String("close")) {
                line.onClose();
            } else {
                QFAIL(qPrintable(step));
            }
            // toRestore() is asked after the step has taken effect, as a close coming next would
            // ask it.
            seen << rateOf(putOn) + QLatin1Char('/') + rateOf(line.toRestore());
        }
        QCOMPARE(seen, expected);
    }
};

QTEST_APPLESS_MAIN(TestLineOwnership)
#include "tst_lineownership.moc"
