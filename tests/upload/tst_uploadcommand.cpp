/*
 * Presses the upload button's action on a controller built over a throwaway prefix and checks what
 * comes of it. When an upload starts, the program linked in as avrdude prints how it was started,
 * the controller shows that in a text view, and small parsers turn the text back into arguments
 * and values. When it is refused, the message signal, the captured log and the empty view are
 * compared instead. The mocked devices, the port manager and the log are shared by the tests, so a
 * test that plugs in a port takes it out again, and the log is emptied before each run.
 */
#include "mockdevices.h"

#include "apppaths.h"
#include "dererivcontroller.h"
#include "lockfloodprocess.h"
#include "lockholderprocess.h"
#include "processprobes.h"
#include "ptypair.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "standarddescriptors.h"
#include "systemlog.h"
#include "translations.h"
#include "uploadlock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <sys/stat.h>

// The upload button's action through the real controller, with a prefix whose avrdude
// is a helper that reports how it was started, and a port list from umockdev.
// As the app does first thing: run with standard input closed (as a CI runner may start
// us), the test's own fd 0 would be some other file, not the input a child inherits.
static const bool standardDescriptorsOpen = (ensureStandardDescriptors(), true);

// Qt Test runs the private slots in the order they are declared, and a slot with a "_data" twin
// once per row. Results arrive through the event loop, so the tests wait with QTRY macros where a
// child has to answer and compare at once where the press itself must have decided.
class TestUploadCommand : public QObject
{
    Q_OBJECT

private:
    // Declared ahead of m_ports, and so destroyed after it: the port manager does not outlive the
    // mocked devices it was built over.
    std::unique_ptr<MockDevices> m_devices;
    std::unique_ptr<SerialPortManager> m_ports;
    // Raised before use, so the first mocked port is ttyACM1 with minor 1. It lives in the class
    // because the count has to run on from row to row.
    int m_lastMinor = 0;
    // What the log sink received since init() last ran. Tests compare the whole list, so one stray
    // line fails them.
    QStringList m_log;
    // The sink found in place at the start, put back by cleanupTestCase().
    LogSink m_previous;

    // What makePrefix() leaves at avrdude's path: a link to the helper, nothing at all, or a file
    // without execute permission.
    enum class Avrdude { Helper, Missing, NotExecutable };

    // The refusal said once and logged alone; nothing started, nothing in the console.
    void verifyOnlyRefused(const QSignalSpy &said, const QString &refusal,
                           const DerErerivController &controller, const QPlainTextEdit &console)
    {
        // A failed check returns from this helper alone, not from the test that called it, so
        // callers make it their last statement.
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.constFirst().constFirst().toString(), refusal);
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
        QTest::qWait(100); // time enough for a child to show up, had one been started
        // No name filter here: a helper process still running would be counted too, so this suits
        // only tests that keep no lock holder.
        QCOMPARE(childProcesses(::getpid()), QList<qint64>{});
        QCOMPARE(m_log, QStringList{refusal});
        QCOMPARE(console.toPlainText(), QString());
    }

    // One press's world: a controller over a prefix with the console as its view and a
    // port selected, and what it says. The port outlives the controller.
    struct Press
    {
        // The order of these members matters twice. Destruction runs backwards, spy first and port
        // last, and the tests unpack a Press by structured binding, which goes by position: port,
        // controller, console, said.
        SerialPort port;
        DerErerivController controller;
        QPlainTextEdit console;
        // Connected before the constructor's body runs, so a message sent while the view or the
        // port is being set would be counted as well.
        QSignalSpy said{&controller, &DerErerivController::messageSaid};

        Press(const AppPaths &paths, SerialPortManager *ports,
              const QString &node = QStringLiteral("/dev/ttyACM0"))
            : port(QStringLiteral("ttyACM0"), node), controller(paths, ports)
        {
            controller.setReceivedDataTextView(&console);
            controller.setSerialPort(&port);
        }
    };
    // One complete profile, for tests in which the catalogue is not the point. It has no "chip",
    // which an upload does not need.
    static constexpr QByteArrayView unoCatalogue =
        R"({"devices":[{"name":"Uno","device":"m328p","programmer":"arduino","baud":"115200"}]})";

    // An installation-like prefix: the catalogue, the etc directory and libexec's avrdude.
    static AppPaths makePrefix(const QTemporaryDir &dir, const QByteArray &catalogue,
                               Avrdude avrdude = Avrdude::Helper)
    {
        // The two directories are the ones the tests later ask AppPaths for: "etc" as avrdude's
        // working directory, and libexec as the place of the program itself.
        QDir root(dir.path());
        root.mkpath(QStringLiteral("share/dereriv/etc"));
        root.mkpath(QStringLiteral("libexec/dereriv"));
        QFile json(root.filePath(QStringLiteral("share/dereriv/devices.json")));
        // qFatal() rather than QVERIFY, which expands to a plain return and does not fit a
        // function that returns a value. The file is flushed and closed as the function returns,
        // before a controller is built on the prefix.
        if (!json.open(QIODevice::WriteOnly) || json.write(catalogue) != catalogue.size())
            qFatal("cannot write the catalogue");
        const QString program = root.filePath(QStringLiteral("libexec/dereriv/avrdude"));
        if (avrdude == Avrdude::Helper && !QFile::link(QStringLiteral(ARGVCHILD), program))
            qFatal("cannot link the helper");
        // With no execute bit at all the start fails with "Permission denied" even for root, which
        // matters since some rows of this test need root. Missing matches neither branch and
        // leaves the path empty, for "No such file or directory".
        if (avrdude == Avrdude::NotExecutable) {
            QFile file(program);
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot write the program");
            file.write("#!/bin/sh\n");
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        return AppPaths(dir.path());
    }

    // Picks the arguments out of the helper's output, in order. "arg=[-v]" has 8 characters: 5 for
    // the opening, 1 for the bracket at the end, and mid(5, 2) gives "-v". An empty argument,
    // "arg=[]", comes back as an empty string and still counts. An argument with a line break in
    // it would be split and lost.
    static QStringList argumentsShown(const QString &console)
    {
        QStringList arguments;
        for (const QString &line : console.split('\n'))
            if (line.startsWith(QLatin1String("arg=[")) && line.endsWith(']'))
                arguments << line.mid(5, line.size() - 6);
        return arguments;
    }

    // The rest of the first line that starts with the key and "=", so "cwd=/x" gives "/x" for
    // "cwd". An absent key and an empty value both give an empty string.
    static QString lineValue(const QString &console, const QString &key)
    {
        for (const QString &line : console.split('\n'))
            if (line.startsWith(key + '='))
                return line.mid(key.size() + 1);
        return {};
    }

private slots:
    void initTestCase()
    {
        // Set before the port manager exists, so that whatever is logged from here on lands in
        // m_log and not in the previous sink.
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
        // The mock has to be in place when the manager is built, so that the manager's list starts
        // from the mocked machine and not from the real one.
        m_devices = std::make_unique<MockDevices>(); // with no port plugged in
        m_ports = std::make_unique<SerialPortManager>();
        // Put into the test's own environment for a child to inherit. The helper prints it back as
        // "env=", which shows that the upload passes the environment on.
        qputenv("DERERIV_TEST_MARK", "inherited environment");
    }
    // The sink set in initTestCase() writes to a member of this object, so it must not stay
    // installed once the object is gone.
    void cleanupTestCase() { setLogSink(m_previous); }
    // Runs before each test function and also before each row of its data, which is what lets a
    // row compare the whole log.
    void init() { m_log.clear(); }

    void startsAvrdudeWithTheEightArguments_data()
    {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<QString>("portPath");
        QTest::addColumn<QString>("hexPath");
        QTest::addColumn<QStringList>("expected");

        // The rows show where each part comes from: "device" gives -p, "programmer" -c, "baud" -b,
        // the port's path -P and the chosen file the middle of -U. "chip" and "name" appear in no
        // argument.
        const QByteArray uno = R"({"name":"Uno","chip":"ATmega328P","device":"atmega328p",
                                   "programmer":"arduino","baud":"115200"})";
        QTest::newRow("plain path")
            << uno << "/dev/ttyACM0"
            << "/tmp/fw.hex"
            << QStringList{"-Cavrdude.conf", "-v",       "-patmega328p", "-carduino",
                           "-P/dev/ttyACM0", "-b115200", "-D",           "-Uflash:w:/tmp/fw.hex:i"};
        // No shell may come between the app and avrdude: each argument must arrive in one piece,
        // with its blanks, quotes, $( ) and > as they were. Split or expanded, the list would no
        // longer have eight entries with these texts.
        QTest::newRow("blanks, quotes and shell syntax")
            << uno << "/dev/serial/by-id/usb-Arduino (www.arduino.cc)-if00"
            << R"(/tmp/my "fw" it's; rm -rf ~ $(touch x) `id` & | > *.hex)"
            << QStringList{
                   "-Cavrdude.conf",
                   "-v",
                   "-patmega328p",
                   "-carduino",
                   "-P/dev/serial/by-id/usb-Arduino (www.arduino.cc)-if00",
                   "-b115200",
                   "-D",
                   R"(-Uflash:w:/tmp/my "fw" it's; rm -rf ~ $(touch x) `id` & | > *.hex:i)"};
        // A number in the catalogue must give the same text as a string, 19200 becoming "-b19200".
        // The chip differs from the device here, so -pm168 can only come from "device". The file's
        // name is passed on with no extension added.
        QTest::newRow("baud as a JSON number, file without extension")
            << QByteArray(
                   R"({"name":"Nano","chip":"ATmega168","device":"m168","programmer":"arduino","baud":19200})")
            << "/dev/ttyUSB0"
            << "/home/user/firmware"
            << QStringList{
                   "-Cavrdude.conf", "-v",      "-pm168", "-carduino",
                   "-P/dev/ttyUSB0", "-b19200", "-D",     "-Uflash:w:/home/user/firmware:i"};
    }
    void startsAvrdudeWithTheEightArguments()
    {
        QFETCH(QByteArray, profile);
        QFETCH(QString, portPath);
        QFETCH(QString, hexPath);
        QFETCH(QStringList, expected);

        QTemporaryDir dir;
        const AppPaths paths = makePrefix(dir, R"({"devices":[)" + profile + "]}");
        SerialPort port(QStringLiteral("port"), portPath); // outlives the controller
        DerErerivController controller(paths, m_ports.get());
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);
        controller.setSerialPort(&port);
        int chooserCalls = 0;
        // Stands in for the file dialog. The returned path counts as the user's choice, and an
        // empty string as a cancelled dialog.
        controller.setFileChooser([&](QWidget *) {
            ++chooserCalls;
            return hexPath;
        });

        // Returns before the child has answered. The output comes in through the event loop, which
        // the next line keeps turning until the helper's last line, "end", is there, so the text
        // read afterwards is complete.
        controller.sendFileButtonAction();
        QTRY_VERIFY_WITH_TIMEOUT(console.toPlainText().endsWith("end\n"), 10000);

        const QString shown = console.toPlainText();
        QCOMPARE(chooserCalls, 1);
        QCOMPARE(argumentsShown(shown), expected);
        // -Cavrdude.conf is a relative path, so the configuration is found only if the child is
        // started in this directory.
        QCOMPARE(lineValue(shown, "cwd"), paths.resourcePath(QStringLiteral("etc")));
        QCOMPARE(lineValue(shown, "env"), QStringLiteral("inherited environment"));
        // The helper reports its standard input as device and inode numbers. The same pair as our
        // own descriptor 0 means the child inherited that very file and was not given a pipe or
        // another file.
        struct stat ownInput;
        QVERIFY(fstat(0, &ownInput) == 0);
        QCOMPARE(lineValue(shown, "stdin"),
                 QStringLiteral("%1:%2").arg(ownInput.st_dev).arg(ownInput.st_ino));
        // A normal start logs three lines: an empty one, the program and its working directory.
        // The failed start further down counts on the same three.
        QCOMPARE(m_log, (QStringList{QString(), paths.auxiliaryExecutable("avrdude"),
                                     paths.resourcePath("etc")}));
        // The app's own port object must stay closed, as avrdude opens the device itself.
        QVERIFY(!port.isOpen());
    }

    // Another user's 200,000 flocks: the kernel takes seconds to write /proc/locks. The
    // window goes on answering while Upload is pressed, the dialog comes, and the upload
    // starts, the lock taken at start deciding.
    void answersWhileAnotherUserHoldsManyLocks()
    {
        if (qEnvironmentVariableIsEmpty("DERERIV_LOCK_FLOOD"))
            QSKIP("run alone, by tst_uploadcommand_flood: the flood slows every look and "
                  "flock() on the machine while it lasts");
        if (::geteuid() != 0)
            QSKIP("another user's locks need root");
        QTemporaryDir dir;
        // QTemporaryDir makes a directory for its owner alone, and another user has to reach this
        // one.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
        const LockFlood flood(200000, dir.filePath(QStringLiteral("flood")));
        // Checked before the press: with fewer locks held, a quick answer would prove nothing.
        QCOMPARE(flood.said, QByteArray("Held 200000"));
        const PtyPair board;
        Press press(makePrefix(dir, unoCatalogue.toByteArray()), m_ports.get(), board.slavePath);
        auto &[port, controller, console, said] = press;
        int chooserCalls = 0;
        controller.setFileChooser([&](QWidget *) {
            ++chooserCalls;
            return dir.filePath(QStringLiteral("fw.hex"));
        });

        // The longest the event loop went without turning, from a timer of its own.
        QElapsedTimer clock;
        // In milliseconds: the time of the last tick, and the widest gap between two ticks so far.
        // Ticks at 5, 10 and 310 leave longest at 300, so a blocked event loop shows up as one
        // late tick.
        qint64 last = 0, longest = 0;
        QTimer beat;
        connect(&beat, &QTimer::timeout, this, [&] {
            longest = std::max(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        // Started before the timer, since its ticks read the clock.
        clock.start();
        beat.start(5);
        // Pressed from inside the event loop, after the timer has begun to tick, so that time
        // spent in the press itself also delays a tick and is measured.
        QTimer::singleShot(20, &controller, [&controller] { controller.sendFileButtonAction(); });
        QTRY_COMPARE(chooserCalls, 1);
        QTRY_VERIFY_WITH_TIMEOUT(console.toPlainText().contains("end\n"), 10000);
        // Lets a few more ticks come, so that a stall just before the last output is still
        // recorded before longest is read.
        QTest::qWait(50);
        QVERIFY2(longest < 100, QByteArray::number(longest) + " ms without an answer");
    }

    // Each press builds its own command line; what changes afterwards is for the next.
    void eachPressStartsItsOwnChild()
    {
        QTemporaryDir dir;
        SerialPort first(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        SerialPort second(QStringLiteral("ttyUSB1"), QStringLiteral("/dev/ttyUSB1"));
        // No index is set before the first press, so that press must use profile A, the first in
        // the list.
        DerErerivController controller(makePrefix(dir, R"({"devices":[
                {"name":"A","chip":"a","device":"m328p","programmer":"arduino","baud":"57600"},
                {"name":"B","chip":"b","device":"m2560","programmer":"wiring","baud":"115200"}]})"),
                                       m_ports.get());
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);
        controller.setFileChooser([](QWidget *) { return QStringLiteral("/tmp/one.hex"); });

        // Nothing is waited for between the two presses. Profile, port and file all change while
        // the first child may still be starting, and none of that may reach its command line. The
        // ports differ, so the first upload does not bar the second.
        controller.setSerialPort(&first);
        controller.sendFileButtonAction();
        controller.setDeviceIndex(1);
        controller.setSerialPort(&second);
        controller.setFileChooser([](QWidget *) { return QStringLiteral("/tmp/two.hex"); });
        controller.sendFileButtonAction();

        QTRY_COMPARE_WITH_TIMEOUT(console.toPlainText().count("end\n"), 2, 10000);
        QStringList seen = argumentsShown(console.toPlainText());
        // Two children with eight arguments each. The list is cut in the middle, so each child's
        // lines are expected in one run, and the device tells which half belongs to which.
        QCOMPARE(seen.size(), 16);
        QStringList one = seen.mid(0, 8), two = seen.mid(8);
        if (one.contains("-pm2560"))
            std::swap(one, two); // the two children may answer in either order
        QCOMPARE(one, (QStringList{"-Cavrdude.conf", "-v", "-pm328p", "-carduino", "-P/dev/ttyACM0",
                                   "-b57600", "-D", "-Uflash:w:/tmp/one.hex:i"}));
        QCOMPARE(two, (QStringList{"-Cavrdude.conf", "-v", "-pm2560", "-cwiring", "-P/dev/ttyUSB1",
                                   "-b115200", "-D", "-Uflash:w:/tmp/two.hex:i"}));
    }

    void cancellingOnlySetsTheFont()
    {
        QTemporaryDir dir;
        SerialPort port(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        DerErerivController controller(
            makePrefix(
                dir,
                R"({"devices":[{"name":"A","device":"m328p","programmer":"arduino","baud":"57600"}]})"),
            m_ports.get());
        QPlainTextEdit console;
        // A font unlike the expected one in family and size, so that the change can be seen.
        console.setFont(QFont(QStringLiteral("Serif"), 17));
        controller.setReceivedDataTextView(&console);
        controller.setSerialPort(&port);
        int chooserCalls = 0;
        controller.setFileChooser([&](QWidget *) {
            ++chooserCalls;
            // An empty path is how the chooser says that the user cancelled.
            return QString();
        });

        controller.sendFileButtonAction();
        QCOMPARE(chooserCalls, 1);
        QCOMPARE(console.font().pointSize(), 10);
        // QFontInfo gives the family really used, not the one asked for. Where Monaco is not
        // installed the system's fixed font takes its place, so either is accepted.
        const QString family = QFontInfo(console.font()).family();
        QVERIFY2(family == QLatin1String("Monaco") ||
                     family ==
                         QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family(),
                 qPrintable(family));
        QVERIFY(console.toPlainText().isEmpty());
        // Not even the three lines of a normal start are there: a cancelled dialog ends the press
        // before anything is logged or said.
        QVERIFY(m_log.isEmpty());
    }

    void refusesWithoutACompleteSelection_data()
    {
        // "plugged" is about the manager's list, "withPort" about the controller's selection, and
        // the two are independent: a port can be selected while none is listed, and the refusal
        // then concerns the profile.
        QTest::addColumn<QByteArray>("catalogue");
        QTest::addColumn<bool>("plugged"); // a port is listed
        QTest::addColumn<bool>("withPort");
        QTest::addColumn<bool>("portLeavesDuringDialog");
        QTest::addColumn<QString>("line");

        const QByteArray complete =
            R"({"devices":[{"name":"Uno","device":"m328p","programmer":"arduino","baud":"115200"}]})";
        const QByteArray none = R"({"devices":[]})";
        const QString noPortFound = QStringLiteral("No serial port found: connect your board.");
        // Together the rows fix which refusal wins. With no port listed or selected, the missing
        // port comes first, even if the catalogue is empty. Once a port is listed or selected, an
        // empty catalogue comes before a missing selection. Only with profiles present is the user
        // asked to select a port.
        QTest::newRow("no port at all") << complete << false << false << false << noPortFound;
        QTest::newRow("no port at all, no profile")
            << none << false << false << false << noPortFound;
        QTest::newRow("no port selected")
            << complete << true << false << false << "Select a serial port before uploading.";
        // There is no profile to select: the catalogue is what has to change (%1).
        const QString noProfiles =
            QStringLiteral("No device profiles: %1 lists no devices. Correct it and start "
                           "Dereriv again.");
        QTest::newRow("no profile") << none << false << true << false << noProfiles;
        QTest::newRow("neither, no profile to select")
            << none << true << false << false << noProfiles;
        // "device" is there, so the message must list just the two fields that are missing, and
        // name the profile by its "name".
        QTest::newRow("profile lacks fields")
            << QByteArray(R"({"devices":[{"name":"Odd","device":"m328p"}]})") << false << true
            << false
            << R"(The device profile "Odd" lacks "programmer", "baud" in devices.json; select another profile.)";
        QTest::newRow("port gone while the dialog ran")
            << complete << true << true << true
            << "The board on ttyACM0 was unplugged or replaced while the file was chosen; check "
               "the port and press Upload again.";
    }
    // Said in the window's status line and the system log; the console is avrdude's.
    void refusesWithoutACompleteSelection()
    {
        QFETCH(QByteArray, catalogue);
        QFETCH(bool, plugged);
        QFETCH(bool, withPort);
        QFETCH(bool, portLeavesDuringDialog);
        QFETCH(QString, line);

        QString syspath;
        if (plugged) {
            const int minor = ++m_lastMinor; // umockdev makes no node twice
            syspath = m_devices->addUsbSerial(QStringLiteral("ttyACM%1").arg(minor), minor);
            m_devices->announce(syspath, "add");
            // The manager learns of the port through the event loop, so the press has to wait for
            // it. A count of exactly 1 also relies on earlier rows having removed theirs.
            QTRY_COMPARE(m_ports->availablePorts().size(), 1);
        }
        // Runs when a check fails too, and waits for the list to be empty, so the next row starts
        // with no port. Declared before the controller, it acts after the controller has been
        // destroyed.
        const auto unplug = qScopeGuard([&] {
            if (plugged) {
                m_devices->unplug(syspath);
                QTRY_COMPARE(m_ports->availablePorts().size(), 0);
            }
        });
        QTemporaryDir dir;
        SerialPort port(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        DerErerivController controller(makePrefix(dir, catalogue), m_ports.get());
        // The row could not know the temporary directory, so the path is filled in here. It must
        // come after makePrefix(), because canonicalFilePath() gives an empty string for a file
        // that does not exist.
        if (line.contains(QLatin1String("%1")))
            line = line.arg(QFileInfo(dir.filePath(QStringLiteral("share/dereriv/devices.json")))
                                .canonicalFilePath());
        QSignalSpy said(&controller, &DerErerivController::messageSaid);
        QPlainTextEdit console;
        controller.setReceivedDataTextView(&console);
        if (withPort)
            controller.setSerialPort(&port);
        int chooserCalls = 0;
        controller.setFileChooser([&](QWidget *) {
            ++chooserCalls;
            // Reports the port's removal while the controller is still waiting for the chooser, as
            // happens when a board is pulled out with the dialog open.
            if (portLeavesDuringDialog)
                controller.serialPortWasRemovedFromSystem(&port);
            return QStringLiteral("/tmp/fw.hex");
        });
        m_log.clear(); // an empty catalogue has logged its own line

        // Pressed twice to see that a refusal is repeated for each press and leaves nothing behind
        // that would change the next.
        controller.sendFileButtonAction();
        controller.sendFileButtonAction();
        // A selection known to be incomplete is refused before the user is asked for a file. Only
        // the row that loses its port gets as far as the dialog, and only on its first press.
        QCOMPARE(chooserCalls, portLeavesDuringDialog ? 1 : 0);
        QCOMPARE(said.size(), 2);
        // Once the port has gone, the next press asks for one.
        const QString again = portLeavesDuringDialog
                                  ? QStringLiteral("Select a serial port before uploading.")
                                  : line;
        QCOMPARE(said.at(0).constFirst().toString(), line);
        QCOMPARE(said.at(1).constFirst().toString(), again);
        QCOMPARE(m_log, (QStringList{line, again})); // and nothing was started
        QCOMPARE(console.toPlainText(), QString());
    }

    // The dialog's nested event loop lets the window change under it: what held before
    // it is asked again once the file is chosen, and nothing is started on the old word.
    void selectionChangedDuringTheDialog_data()
    {
        QTest::addColumn<bool>("nestedUpload");
        QTest::addColumn<QString>("line");
        QTest::newRow("profile deselected")
            << false << QStringLiteral("Select a device profile before uploading.");
        QTest::newRow("an upload to the port started meanwhile")
            << true << QStringLiteral("An upload to ttyACM0 is already running.");
    }
    void selectionChangedDuringTheDialog()
    {
        QFETCH(bool, nestedUpload);
        QFETCH(QString, line);
        QTemporaryDir dir;
        Press press(makePrefix(dir, unoCatalogue.toByteArray()), m_ports.get());
        auto &[port, controller, console, said] = press;
        int chooserCalls = 0;
        controller.setFileChooser([&](QWidget *) {
            // Acts on the first call only. In the nested case the inner press calls the chooser
            // again, and that second call merely returns the path; without the count the presses
            // would nest without end. The inner upload has started by the time the first call
            // returns, so it is the outer press that is refused.
            if (++chooserCalls == 1) {
                if (nestedUpload)
                    controller.sendFileButtonAction(); // its own dialog is the second call
                else
                    controller.setDeviceIndex(-1);
            }
            return QStringLiteral("/tmp/fw.hex");
        });

        controller.sendFileButtonAction();
        QCOMPARE(said.size(), 1);
        QCOMPARE(said.at(0).constFirst().toString(), line);
        if (nestedUpload) { // the nested upload alone ran
            QTRY_COMPARE_WITH_TIMEOUT(console.toPlainText().count("end\n"), 1, 10000);
            QCOMPARE(argumentsShown(console.toPlainText()).size(), 8);
        } else {
            // Time for a child's output to turn up, had one been started after all.
            QTest::qWait(200);
            QCOMPARE(console.toPlainText(), QString());
        }
    }

    // Another copy of the app is writing the board: refused before the dialog, or after
    // it should that copy have begun while it ran, and no child is started. The refusal
    // names that copy's process, and its user when it is not ours. Once that copy lets
    // go, the board takes our upload, which holds it until its end.
    // A board held when Upload was pointed at is refused before the dialog; one taken
    // after the last look is refused by the lock at start, once the file is chosen.
    void refusesABoardAnotherCopyIsWriting_data()
    {
        // The moment at which the other process takes the board, in the words the test body
        // compares against. Only "before pointing" leaves room for a fresh look before the press;
        // the other two must be caught by the lock at start.
        QTest::addColumn<QString>("taken");
        QTest::addColumn<bool>("anotherUser");
        QTest::newRow("before the press") << "before pointing" << false;
        QTest::newRow("by another user") << "before pointing" << true;
        QTest::newRow("after the port was selected, pressed by its shortcut")
            << "after selecting" << false;
        QTest::newRow("while the dialog ran") << "during the dialog" << false;
    }
    void refusesABoardAnotherCopyIsWriting()
    {
        QFETCH(QString, taken);
        QFETCH(bool, anotherUser);
        const bool takenDuringDialog = taken == QLatin1String("during the dialog");
        if (anotherUser && ::geteuid() != 0)
            QSKIP("becoming another user needs root");
        // A pseudo-terminal serves as the board: a real device path that can be locked without any
        // hardware.
        const PtyPair board;
        QTemporaryDir dir;
        if (anotherUser) // who may use the board
            QCOMPARE(::chmod(QFile::encodeName(board.slavePath).constData(), 0666), 0);
        Press press(makePrefix(dir, unoCatalogue.toByteArray()), m_ports.get(), board.slavePath);
        auto &[port, controller, console, said] = press;
        // The look made as the port was selected found it free.
        QTRY_VERIFY(!controller.isLookingAhead());
        // The arguments for the lock holder: the process name it goes by, then the path to lock.
        // With another user, "--user" and the id go in front, and the refusal is then expected to
        // name that user as "nobody".
        QStringList copy{QStringLiteral("--name"), QStringLiteral("dereriv"), board.slavePath};
        if (anotherUser)
            copy = QStringList{QStringLiteral("--user"), QStringLiteral("65534")} + copy;
        // A pointer, because the holder starts at a different moment in different rows and has to
        // end halfway through the test.
        std::unique_ptr<LockHolder> elsewhere;
        if (!takenDuringDialog)
            elsewhere = std::make_unique<LockHolder>(copy);
        if (taken == QLatin1String("before pointing")) { // as Upload is pointed at or focused
            // The look runs in the background, so its answer must be in before the press;
            // otherwise the dialog could still open.
            controller.lookAtBoardAhead();
            QTRY_VERIFY(!controller.isLookingAhead());
        }
        int chooserCalls = 0;
        controller.setFileChooser([&](QWidget *) {
            if (++chooserCalls == 1 && takenDuringDialog)
                elsewhere = std::make_unique<LockHolder>(copy);
            // Nothing creates this file, yet the last press below runs to its end: a path that
            // does not exist is not refused by the app but left to avrdude.
            return dir.filePath(QStringLiteral("fw.hex"));
        });

        controller.sendFileButtonAction();
        // Checked after the press because one row starts the holder only inside the chooser. It
        // confirms that the board really was locked when the upload was refused.
        QCOMPARE(elsewhere->said, QByteArray("Held"));
        QCOMPARE(chooserCalls, taken == QLatin1String("before pointing") ? 0 : 1);
        QCOMPARE(said.size(), 1);
        const QString who = anotherUser
                                ? QStringLiteral("process %1 of user nobody").arg(elsewhere->pid())
                                : QStringLiteral("process %1").arg(elsewhere->pid());
        QCOMPARE(said.constFirst().constFirst().toString(),
                 QStringLiteral("An upload to ttyACM0 is already running in another Dereriv "
                                "window, or the port is open there (%1).")
                     .arg(who));
        QCOMPARE(console.toPlainText(), QString());
        QVERIFY(!controller.isUploadRunningOnSelectedPort());
        QTest::qWait(100); // time enough for a child to show up, had one been started
        // Filtered by name, since the lock holder is a child of this test as well.
        QCOMPARE(childProcesses(::getpid(), "avrdude"), QList<qint64>{}); // the copy is ours

        // Let go since it was last found held: no look's old answer keeps it out.
        // Looked at as the child's first words are shown: it has left this process image
        // for its own by then, so only the upload can hold the lock.
        elsewhere.reset();
        // Released doubles as "not looked yet", so that only the first change of the text makes
        // the attempt. A lock taken there is dropped at the end of that statement and cannot hold
        // up the upload.
        UploadLock::State whileItRan = UploadLock::State::Released;
        const QMetaObject::Connection shown =
            connect(console.document(), &QTextDocument::contentsChanged, this, [&] {
                if (whileItRan == UploadLock::State::Released)
                    whileItRan = UploadLock::take(port.path()).state();
            });
        // The slot writes to a local variable, so it is cut off before the locals and the console
        // go, also when a check returns early.
        const auto disconnectShown = qScopeGuard([shown] { disconnect(shown); });
        controller.sendFileButtonAction();
        QVERIFY(controller.isUploadRunningOnSelectedPort());
        QTRY_VERIFY_WITH_TIMEOUT(!controller.isUploadRunningOnSelectedPort(), 10000);
        QVERIFY2(console.toPlainText().endsWith("end\n"), qPrintable(console.toPlainText()));
        QCOMPARE(whileItRan, UploadLock::State::TakenElsewhere);
        // Held means that this attempt got the lock, so the finished upload has let go of the
        // board.
        QCOMPARE(UploadLock::take(port.path()).state(), UploadLock::State::Held);
    }

    // avrdude would read a FIFO or /dev/zero for ever, and show nothing while it does.
    void refusesAFirmwarePathThatIsNotARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("/dev/zero") << "zero";
        QTest::newRow("link to /dev/zero") << "link";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("directory") << "directory";
    }
    void refusesAFirmwarePathThatIsNotARegularFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        // The path for the "zero" row; the other kinds replace it with an entry in the temporary
        // directory.
        QString hexPath = QStringLiteral("/dev/zero");
        if (kind == QLatin1String("link")) {
            hexPath = dir.filePath(QStringLiteral("fw.hex"));
            // The link has an ordinary firmware name, so the check has to follow it to see the
            // device behind it.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), hexPath));
        } else if (kind == QLatin1String("fifo")) {
            hexPath = dir.filePath(QStringLiteral("fw.hex"));
            // Opening a FIFO for reading blocks while nobody writes to it, so the kind of file has
            // to be found out without such an open, or the press would hang here.
            QCOMPARE(::mkfifo(QFile::encodeName(hexPath).constData(), 0600), 0);
        } else if (kind == QLatin1String("directory")) {
            hexPath = dir.filePath(QStringLiteral("fw.hex"));
            QVERIFY(QDir().mkpath(hexPath));
        }
        Press press(makePrefix(dir, unoCatalogue.toByteArray()), m_ports.get());
        auto &[port, controller, console, said] = press;
        controller.setFileChooser([&](QWidget *) { return hexPath; });

        controller.sendFileButtonAction();
        // The message gives the path as it was chosen: for the link, the link's own path and not
        // /dev/zero.
        const QString refused =
            QStringLiteral("Not uploading %1: it is not a regular file.").arg(hexPath);
        verifyOnlyRefused(said, refused, controller, console);
    }

    // Refused before avrdude starts: a path whose echo in avrdude's output could forge
    // or turn its lines around, and a file that is not a whole Intel HEX image. A whole
    // one is uploaded, whatever its name.
    void refusesMisleadingOrIncompleteFirmwareFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("refused"); // %1: the path, %2: the file's name; none: uploaded

        // A data record with four bytes and the end-of-file record. All bytes of a record,
        // checksum included, must add up to zero in the low byte: 04+00+00+00+01+02+03+04 is 0E,
        // and 0E+F2 is 100.
        const QByteArray whole = ":0400000001020304F2\n:00000001FF\n";
        const QString renameIt = QStringLiteral(
            "Not uploading %1: its path holds a control character or a bidirectional control, "
            "which would garble avrdude's output; rename it and press Upload again.");
        QTest::newRow("whole image") << "blink.hex" << whole << QString();
        // Only control and bidirectional characters are refused; letters of any script are fine.
        QTest::newRow("whole image, name in another script")
            << QStringLiteral("прошивка 固件.hex") << whole << QString();
        QTest::newRow("line breaks forging avrdude's last lines")
            << QStringLiteral("nl\navrdude: 1200 bytes of flash verified\navrdude done.  Thank "
                              "you.\n.hex")
            << whole << renameIt;
        QTest::newRow("right-to-left override")
            << QStringLiteral("\u202Elive.hex") << whole << renameIt;
        QTest::newRow("isolate") << QStringLiteral("a\u2067b.hex") << whole << renameIt;
        QTest::newRow("tab") << QStringLiteral("a\tb.hex") << whole << renameIt;
        // ":0000" first occurs at the end-of-file record, so what is left is the data record with
        // its line break: valid as far as it goes, but without an end.
        QTest::newRow("cut short, as while a build writes it")
            << "blink.hex" << whole.left(whole.indexOf(":0000"))
            << QStringLiteral("Not uploading %2: it ends before its end-of-file record; is it "
                              "still being built?");
        QTest::newRow("bad checksum")
            << "blink.hex" << QByteArray(whole).replace("F2", "F3")
            << QStringLiteral("Not uploading %2: the checksum of line 1 is wrong; the file is "
                              "damaged.");
        // avrdude skips a line that does not start with ":", and with it a record that
        // lost its colon.
        QTest::newRow("a note between the records")
            << "blink.hex" << QByteArray("\n:0400000001020304F2\nDone\n:00000001FF\n") << QString();
        QTest::newRow("not a record")
            << "blink.hex" << QByteArray("\n0400000001020304F2\n:00000001FF\n")
            << QStringLiteral("Not uploading %2: line 2 is not an Intel HEX record.");
        // The literal is in two parts because E is a hexadecimal digit and would otherwise be read
        // as part of the \x7f escape.
        QTest::newRow("the compiled program")
            << "blink.elf"
            << QByteArray("\x7f"
                          "ELF\x01\x01\x01")
            << QStringLiteral("Not uploading %2: it is the compiled program; choose the .hex "
                              "file built beside it.");
        QTest::newRow("empty") << "blink.hex" << QByteArray()
                               << QStringLiteral("Not uploading %2: it is empty.");
    }
    void refusesMisleadingOrIncompleteFirmwareFiles()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, contents);
        QFETCH(QString, refused);
        QTemporaryDir dir;
        const QString hexPath = dir.filePath(name);
        QFile file(hexPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(contents), contents.size());
        // Closed so that the contents are on disk before the controller reads the file.
        file.close();
        Press press(makePrefix(dir, unoCatalogue.toByteArray()), m_ports.get());
        auto &[port, controller, console, said] = press;
        controller.setFileChooser([&](QWidget *) { return hexPath; });

        controller.sendFileButtonAction();
        // An empty column means that the file is accepted: the upload must start, pass the path on
        // unchanged and say nothing.
        if (refused.isEmpty()) {
            QVERIFY(controller.isUploadRunningOnSelectedPort());
            QTRY_VERIFY_WITH_TIMEOUT(console.toPlainText().endsWith("end\n"), 10000);
            QCOMPARE(argumentsShown(console.toPlainText()).constLast(),
                     "-Uflash:w:" + hexPath + ":i");
            QCOMPARE(said.size(), 0);
            return;
        }
        // The refusal must not carry the characters it warns about, so each is expected as U+FFFD
        // in the path it shows. The four listed are the ones the rows use.
        QString placeholders = hexPath;
        for (QChar &c : placeholders)
            if (c == u'\n' || c == u'\t' || c == u'\u202E' || c == u'\u2067')
                c = QChar(0xFFFD);
        // Plain replacement, because a message holds only one of the two markers: arg() fills the
        // lowest number present and would put the path where "%2" stands alone.
        const QString line = QString(refused)
                                 .replace(QLatin1String("%1"), placeholders)
                                 .replace(QLatin1String("%2"), name);
        verifyOnlyRefused(said, line, controller, console);
    }

    void failedStartIsReportedAndTheAppStaysUsable_data()
    {
        QTest::addColumn<int>("avrdude");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << int(Avrdude::Missing) << "No such file or directory";
        QTest::newRow("not executable") << int(Avrdude::NotExecutable) << "Permission denied";
    }
    // The start fails only after the press has returned, so the failure arrives as a later
    // message. The port must then be free again, and a second press on the same controller must
    // work as if nothing had happened.
    void failedStartIsReportedAndTheAppStaysUsable()
    {
        QFETCH(int, avrdude);
        QFETCH(QString, reason);

        QTemporaryDir dir;
        const AppPaths paths = makePrefix(dir, unoCatalogue.toByteArray(), Avrdude(avrdude));
        Press press(paths, m_ports.get());
        auto &[port, controller, console, said] = press;
        controller.setFileChooser([](QWidget *) { return QStringLiteral("/tmp/fw.hex"); });

        controller.sendFileButtonAction();
        // Counts only signals sent from now on, which fits because the failed start is reported
        // through the event loop and not during the press.
        QVERIFY(said.wait(10000));
        const QString program = paths.auxiliaryExecutable("avrdude");
        const QString shown = said.constFirst().constFirst().toString();
        QVERIFY2(shown.startsWith("Could not start " + program + ": "), qPrintable(shown));
        QVERIFY2(shown.contains(reason), qPrintable(shown));
        // The three lines of a normal start, then the failure.
        QCOMPARE(m_log.size(), 4);
        QCOMPARE(m_log.constLast(), shown);
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());
        QCOMPARE(console.toPlainText(), QString());

        // Once avrdude is in place, the next press uploads.
        QFile::remove(program);
        QVERIFY(QFile::link(QStringLiteral(ARGVCHILD), program));
        controller.sendFileButtonAction();
        QTRY_VERIFY_WITH_TIMEOUT(console.toPlainText().endsWith("end\n"), 10000);
        // The helper's first line opens the text, so the failed attempt left nothing in the
        // console.
        QVERIFY(console.toPlainText().startsWith("cwd="));
        QCOMPARE(said.size(), 1);
    }

    // Last: the translators stay installed.
    void germanTexts()
    {
        // One controller is led through four refusals, each press getting one step further: no
        // port, a file of the wrong kind, a program that cannot be started, a board in use. The
        // spy keeps them all, so each check reads the last one.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QVERIFY(installTranslations(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX))));
        QTemporaryDir dir;
        const AppPaths paths = makePrefix(
            dir,
            R"({"devices":[{"name":"Uno","device":"m328p","programmer":"arduino","baud":"115200"}]})",
            Avrdude::Missing);
        SerialPort port(QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0"));
        DerErerivController controller(paths, m_ports.get());
        QSignalSpy said(&controller, &DerErerivController::messageSaid);

        // Depends on the shared manager listing no port, which earlier tests ensure by unplugging
        // theirs.
        controller.sendFileButtonAction();
        QCOMPARE(
            said.constLast().constFirst().toString(),
            QStringLiteral("Kein serieller Anschluss gefunden: Schließen Sie Ihre Platine an."));

        controller.setSerialPort(&port);
        controller.setFileChooser([](QWidget *) { return QStringLiteral("/dev/zero"); });
        controller.sendFileButtonAction();
        QCOMPARE(said.constLast().constFirst().toString(),
                 QStringLiteral("/dev/zero wird nicht hochgeladen: Es ist keine reguläre Datei."));

        controller.setFileChooser([](QWidget *) { return QStringLiteral("/tmp/fw.hex"); });
        controller.sendFileButtonAction();
        // The first two refusals were said during the press; this one comes from the failed start
        // and has to be waited for.
        QVERIFY(said.wait(10000));
        const QString failed = QStringLiteral("%1 konnte nicht gestartet werden: ")
                                   .arg(paths.auxiliaryExecutable(QStringLiteral("avrdude")));
        // Only the beginning is compared, as the reason that follows is the system's text.
        QVERIFY2(said.constLast().constFirst().toString().startsWith(failed),
                 qPrintable(said.constLast().constFirst().toString()));
        // The failed upload has to be over before the controller is given another port.
        QTRY_VERIFY(!controller.isUploadRunningOnSelectedPort());

        const PtyPair board;
        const LockHolder elsewhere(
            {QStringLiteral("--name"), QStringLiteral("dereriv"), board.slavePath});
        // The message uses the port's name, ttyACM1, while the lock is on the path behind it.
        SerialPort taken(QStringLiteral("ttyACM1"), board.slavePath);
        controller.setSerialPort(&taken);
        controller.sendFileButtonAction();
        QCOMPARE(said.constLast().constFirst().toString(),
                 QStringLiteral("Auf ttyACM1 wird bereits in einem anderen Dereriv-Fenster "
                                "hochgeladen, oder der Anschluss ist dort geöffnet (Prozess %1).")
                     .arg(elsewhere.pid()));
        // This port was declared after the controller and is destroyed before it, so the
        // controller has to let go of it first.
        controller.setSerialPort(nullptr);
    }
};

// The tests create widgets, so they need the application object that this macro sets up. The
// generated file below is included because the Q_OBJECT class is defined in a source file and not
// in a header.
QTEST_MAIN(TestUploadCommand)
#include "tst_uploadcommand.moc"
