// The port object on pty pairs: the test holds the master side, which sees the line as
// the attached board would, and a recorder of the port's events is its delegate.
#include "eventrecorder.h"
#include "otherreader.h"
#include "processprobes.h"
#include "processrun.h"
#include "ptypair.h"
#include "readerprobe.h"
#include "serialport.h"
#include "systemlog.h"
#include "uniquefd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const QString kName = QStringLiteral("ttyTest");

// How many of our descriptors refer to the file at path.
int descriptorsOn(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo &fd :
         fds.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        count += !target.isEmpty() && fd.symLinkTarget() == target;
    return count;
}

// The port's reader threads alive in this process (the port names them).
int readerThreads()
{
    return threadsNamed("serial reader");
}

// Writes bytes as the board and waits, without running the event loop, until the
// port's reader has read them.
bool readByThePort(const PtyPair &pty, const QByteArray &bytes)
{
    const QString reader = readerTask();
    const qint64 before = bytesReadBy(reader);
    pty.write(bytes);
    return holdsSoon([&] { return bytesReadBy(reader) >= before + bytes.size(); });
}

// A descriptor of the test's own on the slave, as another program would hold it.
struct OwnDescriptor
{
    UniqueFd fd;
    explicit OwnDescriptor(const QString &path)
        : fd(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        if (!fd)
            qFatal("open %s: %s", qPrintable(path), std::strerror(errno));
    }

    termios attributes() const
    {
        termios t{};
        if (tcgetattr(fd.get(), &t) < 0)
            qFatal("tcgetattr: %s", std::strerror(errno));
        return t;
    }
    speed_t speed() const
    {
        const termios t = attributes();
        return cfgetospeed(&t);
    }
};

// The other program of the tests, holding the lock until told to let go.
class LockHolder
{
public:
    explicit LockHolder(const QString &path)
    {
        m_process.start(QStringLiteral(PORTHELPER), {QStringLiteral("lock"), path});
        if (!m_process.waitForReadyRead(10000) || m_process.readLine() != "locked\n")
            qFatal("the helper could not lock %s", qPrintable(path));
    }
    ~LockHolder() { release(); }

    void release()
    {
        m_process.closeWriteChannel();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

// Root passes TIOCEXCL (exclusive-use mode) by, so another program that must prove it
// got in runs as nobody when the tests run as root; the device is opened up for it.
void startAsOtherUser(QProcess &process, const QString &program, const QStringList &arguments,
                      const QString &device)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (geteuid() != 0) {
        process.start(program, arguments);
        return;
    }
    if (chmod(device.toLocal8Bit().constData(), 0666) < 0)
        qFatal("chmod %s: %s", qPrintable(device), std::strerror(errno));
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"), program} +
                      arguments);
}

// What of the line differs from what was found before the port touched it: empty when
// the flags, VMIN and the speed are all back.
QString lineDifference(const termios &line, const termios &found)
{
    const QList<std::pair<const char *, bool>> fields = {
        {"c_cflag", line.c_cflag == found.c_cflag},
        {"c_lflag", line.c_lflag == found.c_lflag},
        {"c_iflag", line.c_iflag == found.c_iflag},
        {"c_oflag", line.c_oflag == found.c_oflag},
        {"VMIN", line.c_cc[VMIN] == found.c_cc[VMIN]},
        {"speed", cfgetospeed(&line) == cfgetospeed(&found)},
    };
    QStringList changed;
    for (const auto &[name, same] : fields)
        if (!same)
            changed << QString::fromLatin1(name);
    return changed.isEmpty() ? QString() : QStringLiteral("not restored: ") + changed.join(u", ");
}

speed_t lineSpeed(const PtyPair &pty)
{
    const termios line = pty.attributes();
    return cfgetospeed(&line);
}

} // namespace

class TestSerialPort : public QObject
{
    Q_OBJECT

public:
    // How the port's life ends right after the board spoke.
    enum class Ending { Closed, DeviceLeft };
    Q_ENUM(Ending)

private:
    QStringList m_log; // the port's own lines
    LogSink m_previous;
    EventRecorder m_recorder; // outlives the ports, which may still have events queued
    std::vector<std::unique_ptr<SerialPort>> m_portObjects;

    SerialPort &makePort(const QString &path)
    {
        m_portObjects.push_back(std::make_unique<SerialPort>(kName, path));
        m_portObjects.back()->setDelegate(&m_recorder);
        return *m_portObjects.back();
    }

    QStringList errorEvents() const { return m_recorder.events.filter(QStringLiteral("error")); }

    // No log line and no error event.
    void verifyNothingWentWrong()
    {
        QCoreApplication::processEvents();
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
        QVERIFY2(errorEvents().isEmpty(), qPrintable(errorEvents().join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase()
    {
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
    }
    void cleanupTestCase() { setLogSink(m_previous); }
    void init()
    {
        m_log.clear();
        m_recorder.clear();
    }
    void cleanup() { m_portObjects.clear(); }

    void openAppliesTheLineAndCloseRestoresIt()
    {
        PtyPair pty;
        // Attributes unlike ours, so that both applying and restoring show.
        termios found = pty.attributes();
        found.c_lflag |= ICANON | ECHO | ISIG;
        found.c_cflag |= PARENB | CSTOPB;
        found.c_cc[VMIN] = 4;
        cfsetspeed(&found, B9600);
        QCOMPARE(tcsetattr(pty.master, TCSANOW, &found), 0);
        found = pty.attributes();

        SerialPort &port = makePort(pty.slavePath);
        port.open();
        QVERIFY(port.isOpen());
        QCOMPARE(readerThreads(), 1); // the reader
        QCOMPARE(descriptorsOn(pty.slavePath), 1);

        const termios line = pty.attributes();
        QCOMPARE(cfgetispeed(&line), speed_t(B19200));
        QCOMPARE(cfgetospeed(&line), speed_t(B19200));
        QCOMPARE(line.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
        QCOMPARE(line.c_cflag & (CREAD | CLOCAL | HUPCL), tcflag_t(CREAD | CLOCAL | HUPCL));
        QCOMPARE(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), tcflag_t(0));
        QCOMPARE(line.c_oflag & OPOST, tcflag_t(0));
        QCOMPARE(line.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), tcflag_t(0));
        QCOMPARE(int(line.c_cc[VMIN]), 1);
        QCOMPARE(int(line.c_cc[VTIME]), 2);

        port.open(); // already open: nothing happens
        QVERIFY(port.isOpen());
        QCOMPARE(readerThreads(), 1);

        QVERIFY(port.close());
        QVERIFY(!port.isOpen());
        QTRY_COMPARE(readerThreads(), 0); // a joined thread leaves /proc a moment later
        QTRY_COMPARE(descriptorsOn(pty.slavePath), 0); // closed on a thread of its own
        const QString changed = lineDifference(pty.attributes(), found);
        QVERIFY2(changed.isEmpty(), qPrintable(changed));

        verifyNothingWentWrong();
        QCOMPARE(m_recorder.events, (QStringList{"opened", "closed"}));
    }

    void lineSettings_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<SerialPort::Parity>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<bool>("echo");
        QTest::addColumn<bool>("rtsCts");
        QTest::addColumn<uint>("speed");
        QTest::addColumn<uint>("cflags"); // of PARENB | PARODD | CSTOPB | CRTSCTS

        // Parity is left out: ptys force it off (see refusedSettingIsLogged).
        QTest::newRow("115200, 2 stop bits") << 115200 << SerialPort::Parity::None << 2 << false
                                             << false << uint(B115200) << uint(CSTOPB);
        QTest::newRow("9600, echo")
            << 9600 << SerialPort::Parity::None << 1 << true << false << uint(B9600) << uint(0);
        QTest::newRow("57600 RTS/CTS") << 57600 << SerialPort::Parity::None << 1 << false << true
                                       << uint(B57600) << uint(CRTSCTS);
    }
    void lineSettings()
    {
        QFETCH(int, baud);
        QFETCH(SerialPort::Parity, parity);
        QFETCH(int, stopBits);
        QFETCH(bool, echo);
        QFETCH(bool, rtsCts);
        QFETCH(uint, speed);
        QFETCH(uint, cflags);

        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        port.setBaudRate(baud);
        port.setParity(parity);
        port.setNumberOfStopBits(stopBits);
        port.setShouldEchoReceivedData(echo);
        port.setUsesRTSCTSFlowControl(rtsCts);
        port.open();
        QVERIFY(port.isOpen());

        const termios line = pty.attributes();
        QCOMPARE(uint(cfgetospeed(&line)), speed);
        QCOMPARE(uint(cfgetispeed(&line)), speed);
        QCOMPARE(uint(line.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS)), cflags);
        QCOMPARE(line.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(bool(line.c_lflag & ECHO), echo);
        QCOMPARE(line.c_lflag & ICANON, tcflag_t(0));

        QVERIFY(port.close());
        // Flow control is off again, as it was found.
        QCOMPARE(pty.attributes().c_cflag & CRTSCTS, tcflag_t(0));
        verifyNothingWentWrong();
    }

    void refusedSettingIsLogged()
    {
        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        port.setParity(SerialPort::Parity::Even);
        port.open();
        if (pty.attributes().c_cflag & PARENB)
            QSKIP("this kernel keeps parity on ptys; nothing is refused");
        // tcsetattr() reported success; only reading the attributes back shows the refusal.
        QVERIFY(port.isOpen());
        QCOMPARE(
            m_log,
            QStringList{QStringLiteral("Unable to set options on %1: %2").arg(kName).arg(EINVAL)});
        m_log.clear();
        QVERIFY(port.close());
        QVERIFY(!port.isOpen());
        verifyNothingWentWrong();
    }

    void eachReadIsOneEvent()
    {
        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        port.open();
        QVERIFY(port.isOpen());
        QCoreApplication::processEvents();

        // One write at a time, each waited for, so each is exactly one read.
        const QList<QByteArray> chunks{"hello\r\n", QByteArray(1, '\0'),
                                       "\x01\x02\x03\x04\x05\x06\x07\x08",
                                       "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7"};
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            pty.write(chunks[i]);
            QTRY_COMPARE_WITH_TIMEOUT(m_recorder.reads.size(), i + 1, 10000);
        }
        QCOMPARE(m_recorder.reads, chunks);

        // A burst larger than one read arrives whole, in order, at most 1024 bytes a read.
        m_recorder.clear();
        QByteArray burst;
        for (int i = 0; i < 3000; ++i)
            burst.append(char(i * 7 % 251));
        pty.write(burst);
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder.reads.join().size() >= burst.size(), 10000);
        QCOMPARE(m_recorder.reads.join(), burst);
        for (const QByteArray &read : std::as_const(m_recorder.reads))
            QVERIFY2(!read.isEmpty() && read.size() <= 1024,
                     qPrintable(QString::number(read.size())));

        QVERIFY(port.close());
        QVERIFY(!port.isOpen());
    }

    void failedOpen_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("baud");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<int>("code");

        QTest::newRow("held by another program") << QString() << 19200 << true << EBUSY;
        QTest::newRow("unknown baud rate") << QString() << 12345 << false << EINVAL;
        QTest::newRow("no such device")
            << QStringLiteral("/dev/ttyDoesNotExist") << 19200 << false << ENOENT;
        QTest::newRow("not a terminal") << QStringLiteral("/dev/null") << 19200 << false << ENOTTY;
    }
    void failedOpen()
    {
        QFETCH(QString, path);
        QFETCH(int, baud);
        QFETCH(bool, locked);
        QFETCH(int, code);

        PtyPair pty;
        if (path.isEmpty())
            path = pty.slavePath;
        std::unique_ptr<LockHolder> holder;
        if (locked)
            holder = std::make_unique<LockHolder>(path);
        SerialPort &port = makePort(path);
        port.setBaudRate(baud);
        const int fds = descriptorsOn(path);

        // Each try is refused anew, the same way.
        const QString refused = QStringLiteral("error %1").arg(code);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            port.open();
            QVERIFY(!port.isOpen());
            // The error comes after open() returned.
            QCOMPARE(m_recorder.events, QStringList(attempt - 1, refused));
            QTRY_COMPARE(m_recorder.events.size(), attempt);
            QCoreApplication::processEvents();
            QCOMPARE(m_recorder.events, QStringList(attempt, refused));
            QCOMPARE(descriptorsOn(path), fds);
            QTRY_COMPARE(readerThreads(), 0);
        }
        QVERIFY(m_log.isEmpty());
    }

    void lockReleasedNextOpenSucceeds()
    {
        PtyPair pty;
        LockHolder holder(pty.slavePath);
        SerialPort &port = makePort(pty.slavePath);
        port.open();
        QTRY_COMPARE(m_recorder.events, QStringList{QStringLiteral("error %1").arg(EBUSY)});
        QVERIFY(!port.isOpen());

        holder.release();
        m_recorder.clear();
        port.open();
        QVERIFY(port.isOpen());
        verifyNothingWentWrong();

        // Ours is only an advisory lock: a plain open, as avrdude makes it, gets in;
        // only another locker is kept out.
        QProcess stty;
        startAsOtherUser(stty, QStringLiteral("stty"), {QStringLiteral("-F"), pty.slavePath},
                         pty.slavePath);
        const ProcessRun sttyRun = finish(stty, 10000);
        QVERIFY2(sttyRun.exitCode == 0 && sttyRun.output.contains(QLatin1String("19200")),
                 qPrintable(sttyRun.output));
        const ProcessRun lockRun =
            runProcess(QStringLiteral(PORTHELPER), {QStringLiteral("lock"), pty.slavePath}, 10000);
        QCOMPARE(lockRun.exitCode, 1);
        QVERIFY2(lockRun.output.startsWith(QLatin1String("failed")), qPrintable(lockRun.output));
        QVERIFY(port.isOpen());
        verifyNothingWentWrong();
    }

    // While an upload's avrdude has the device, the port reads nothing and leaves the
    // line alone; afterwards its own settings are back and it reads again.
    void suspendedWhileAnotherProgramUsesTheLine()
    {
        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        port.open();
        QVERIFY(port.isOpen());

        port.suspendReading();
        port.suspendReading(); // two uploads at once
        QTRY_COMPARE(readerThreads(), 0);
        termios theirs = pty.attributes();
        cfsetspeed(&theirs, B115200); // as avrdude sets it
        QCOMPARE(tcsetattr(pty.master, TCSANOW, &theirs), 0);
        pty.write("\x14\x10"); // the board's answer is avrdude's, not ours
        QTest::qWait(300);
        port.resumeReading();
        QCOMPARE(readerThreads(), 0); // one upload still runs
        QCOMPARE(lineSpeed(pty), speed_t(B115200));

        // Closing and opening meanwhile leave the line to the upload.
        QVERIFY(port.close());
        QVERIFY(!port.isOpen());
        QCOMPARE(lineSpeed(pty), speed_t(B115200));
        port.open();
        QVERIFY(port.isOpen());
        QCOMPARE(lineSpeed(pty), speed_t(B115200));

        port.resumeReading();
        QCOMPARE(lineSpeed(pty), speed_t(B19200));
        QCOMPARE(readerThreads(), 1);
        pty.write("ok");
        QTRY_COMPARE(m_recorder.reads, QList<QByteArray>{"ok"});
        QCOMPARE(m_recorder.events, (QStringList{"opened", "closed", "opened", "data ok"}));
        verifyNothingWentWrong();
    }

    void avrdudeOpensThePortWeHold()
    {
        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        port.open();
        QVERIFY(port.isOpen());

        // Nothing answers on the master side, so avrdude fails to sync; what matters is
        // that it got the device open and started talking.
        QProcess avrdude;
        startAsOtherUser(avrdude, QStringLiteral("/usr/bin/avrdude"),
                         {QStringLiteral("-C/etc/avrdude.conf"), QStringLiteral("-patmega328p"),
                          QStringLiteral("-carduino"), QStringLiteral("-P") + pty.slavePath,
                          QStringLiteral("-b115200"), QStringLiteral("-n"),
                          QStringLiteral("-xattempts=1")},
                         pty.slavePath);
        const QString output = finish(avrdude, 30000).output;
        QVERIFY2(!output.contains(QLatin1String("cannot open port")) &&
                     !output.contains(QLatin1String("can't open device")) &&
                     !output.contains(QLatin1String("busy"), Qt::CaseInsensitive),
                 qPrintable(output));
        // It wrote and waited for an answer: the port was its own to use.
        QVERIFY2(output.contains(QLatin1String("not in sync")) ||
                     output.contains(QLatin1String("not responding")),
                 qPrintable(output));
        QVERIFY(port.isOpen());
    }

    void readerStopsWhenDeviceGoes()
    {
        auto pty = std::make_unique<PtyPair>();
        SerialPort &port = makePort(pty->slavePath);
        port.open();
        QVERIFY(port.isOpen());
        QCOMPARE(readerThreads(), 1);

        pty->closeMaster(); // the slave now reads EIO, as an unplugged device
        QTRY_COMPARE(readerThreads(), 0);
        const double cpuBefore = processCpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(processCpuSeconds() - cpuBefore < 0.3, "a thread spins");

        // Still open until the port list's departure handling closes it, which works.
        QVERIFY(port.isOpen());
        QVERIFY(port.close());
        QVERIFY(!port.isOpen());
        verifyNothingWentWrong();
    }

    // However the port's life ends right after the board spoke, every read already made
    // reaches the delegate, before the closed event, by the time that call returns: the
    // delegate may be cleared right after.
    void lastReadsDeliveredBeforeTheCloseReturns_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<QStringList>("last"); // the events after the reads
        QTest::newRow("closed") << Ending::Closed << QStringList{"closed"};
        QTest::newRow("device left") << Ending::DeviceLeft << QStringList{"closed", "removed"};
    }
    void lastReadsDeliveredBeforeTheCloseReturns()
    {
        QFETCH(Ending, ending);
        QFETCH(QStringList, last);
        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        port.open();
        QVERIFY(port.isOpen());
        QCoreApplication::processEvents();

        for (const QByteArray &bytes : {QByteArray("one"), QByteArray("two"), QByteArray("three")})
            QVERIFY(readByThePort(pty, bytes));
        switch (ending) {
        case Ending::Closed:
            QVERIFY(port.close());
            break;
        case Ending::DeviceLeft:
            port.handleRemovalFromSystem();
            break;
        }
        QVERIFY(!port.isOpen());
        const QStringList expected =
            QStringList{"opened", "data one", "data two", "data three"} + last;
        QCOMPARE(m_recorder.events, expected);
        verifyNothingWentWrong();
        QCOMPARE(m_recorder.events, expected); // and nothing after
    }

    // Another program reads the tty too and takes the byte that the port's reader went to
    // read. Either it polls as the port does, and the port's reader finds the byte gone;
    // or it waits inside read() already, holding the line's read lock, which the port's
    // reader then meets. Suspending for an upload must return at once every time.
    void suspensionWhileAnotherProgramReads()
    {
        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        port.open();
        QVERIFY(port.isOpen());
        const auto boardWrites = [&pty] { pty.write("x"); };

        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto kind = attempt % 2 ? OtherReader::Kind::InRead : OtherReader::Kind::Polling;
            const QString what =
                QStringLiteral("try %1, the other reader %2")
                    .arg(attempt)
                    .arg(kind == OtherReader::Kind::InRead ? "in read()" : "polling");
            OtherReader other(pty.slavePath, kind, boardWrites);
            const QString reader = readerTask();
            QVERIFY(!reader.isEmpty());
            QVERIFY2(otherReaderTakesAByteOursWentFor(other, reader, boardWrites),
                     qPrintable(what + QStringLiteral(": no byte was taken from the port")));

            const LateByte freesOldCode(boardWrites, 3000);
            QElapsedTimer timer;
            timer.start();
            port.suspendReading();
            const qint64 elapsed = timer.elapsed();
            QVERIFY2(
                elapsed < 200,
                qPrintable(what + QStringLiteral(": suspendReading() took %1 ms").arg(elapsed)));
            QVERIFY(port.isOpen());
            QVERIFY(holdsSoon([] { return readerThreads() == 0; }));
            other.stop();
            port.resumeReading();
            QCOMPARE(readerThreads(), 1);
        }

        pty.write("ok");
        QTRY_VERIFY(m_recorder.events.contains(QStringLiteral("data ok")));
        QVERIFY(port.close());
    }

    // avrdude (here: the test, on a descriptor of its own) changes the line while the
    // port is suspended and leaves it so, as a killed avrdude does. The line the port puts
    // back at close is the one it found at its open: a closed port's node is not opened
    // at the suspension to learn the line from before the upload.
    void lineFromBeforeTheUploadRestored_data()
    {
        QTest::addColumn<bool>("avrdudeFirst");
        QTest::newRow("opened, then avrdude sets the line") << false;
        QTest::newRow("avrdude sets the line, then opened") << true;
    }
    void lineFromBeforeTheUploadRestored()
    {
        QFETCH(bool, avrdudeFirst);
        PtyPair pty;
        termios found = pty.attributes();
        found.c_lflag |= ICANON | ECHO | ISIG;
        found.c_cflag |= CSTOPB;
        found.c_cc[VMIN] = 4;
        cfsetspeed(&found, B9600);
        QCOMPARE(tcsetattr(pty.master, TCSANOW, &found), 0);
        found = pty.attributes();

        SerialPort &port = makePort(pty.slavePath);
        port.suspendReading(); // the upload starts with the port closed
        auto avrdudeSetsTheLine = [&] {
            const OwnDescriptor avrdude(pty.slavePath);
            termios theirs = avrdude.attributes();
            cfmakeraw(&theirs);
            cfsetspeed(&theirs, B115200);
            QCOMPARE(tcsetattr(avrdude.fd.get(), TCSANOW, &theirs), 0);
        };
        if (avrdudeFirst) {
            avrdudeSetsTheLine();
            found = pty.attributes();
        }
        port.open();
        QVERIFY(port.isOpen());
        if (!avrdudeFirst)
            avrdudeSetsTheLine();
        QCOMPARE(lineSpeed(pty), speed_t(B115200)); // left to avrdude while suspended

        port.resumeReading();
        QCOMPARE(lineSpeed(pty), speed_t(B19200));
        QCOMPARE(pty.attributes().c_lflag & ICANON, tcflag_t(0));

        QVERIFY(port.close());
        QVERIFY(!port.isOpen());
        const QString changed = lineDifference(pty.attributes(), found);
        QVERIFY2(changed.isEmpty(), qPrintable(changed));
        verifyNothingWentWrong();
    }

    // Any open of the node can pulse DTR and reset the board: an upload that starts and
    // ends while the port is closed leaves the node alone.
    void suspendingAClosedPortOpensNothing()
    {
        PtyPair pty;
        SerialPort &port = makePort(pty.slavePath);
        const UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        QVERIFY(watch);
        QVERIFY(inotify_add_watch(watch.get(), pty.slavePath.toLocal8Bit().constData(),
                                  IN_OPEN) >= 0);
        port.suspendReading();
        port.resumeReading();
        QCoreApplication::processEvents();
        char events[4096];
        QCOMPARE(::read(watch.get(), events, sizeof events), ssize_t(-1));
        QCOMPARE(errno, EAGAIN);
        port.open(); // the watch sees an open
        QVERIFY(::read(watch.get(), events, sizeof events) > 0);
        QVERIFY(port.close());
        verifyNothingWentWrong();
    }

    // The far end (another descriptor on the slave) sees the rate chosen: at open, at
    // once while open, after the upload while suspended; an unknown rate changes nothing.
    void baudRateReachesTheLine()
    {
        PtyPair pty;
        const OwnDescriptor farEnd(pty.slavePath);
        SerialPort &port = makePort(pty.slavePath);

        port.setBaudRate(57600);
        port.open();
        QVERIFY(port.isOpen());
        QCOMPARE(farEnd.speed(), speed_t(B57600));

        port.setBaudRate(115200);
        QCOMPARE(farEnd.speed(), speed_t(B115200));
        const termios seen = farEnd.attributes();
        QCOMPARE(cfgetispeed(&seen), speed_t(B115200));
        verifyNothingWentWrong();

        port.setBaudRate(12345); // refused at once
        QCOMPARE(errorEvents(), QStringList{QStringLiteral("error %1").arg(EINVAL)});
        QCOMPARE(farEnd.speed(), speed_t(B115200));
        QCOMPARE(port.baudRate(), 115200);
        QVERIFY(port.isOpen());
        m_recorder.clear();
        pty.write("ok"); // still reading
        QTRY_COMPARE(m_recorder.reads, QList<QByteArray>{"ok"});

        port.suspendReading();
        port.setBaudRate(9600);
        QCOMPARE(farEnd.speed(), speed_t(B115200)); // the line is avrdude's
        port.resumeReading();
        QCOMPARE(farEnd.speed(), speed_t(B9600));

        QVERIFY(port.close());
        port.setBaudRate(230400);
        port.open();
        QCOMPARE(farEnd.speed(), speed_t(B230400));
        verifyNothingWentWrong();
    }

    void delegateEventsInOrder()
    {
        PtyPair pty;
        EventRecorder &recorder = m_recorder;
        SerialPort &port = makePort(pty.slavePath);

        QVERIFY(port.close()); // closed: accepted, nothing sent
        port.open();
        QVERIFY(recorder.events.isEmpty()); // reported after open() returned
        QTRY_COMPARE(recorder.events, QStringList{"opened"});
        pty.write("ab");
        QTRY_COMPARE(recorder.events, (QStringList{"opened", "data ab"}));

        // Read by the reader but not yet handed over when close() comes: delivered within
        // close(), before the closed event; a closed port sends nothing more.
        QVERIFY(readByThePort(pty, "cd"));
        QVERIFY(port.close());
        QCOMPARE(recorder.events, (QStringList{"opened", "data ab", "data cd", "closed"}));
        QCoreApplication::processEvents();
        QVERIFY(port.close());
        port.handleRemovalFromSystem();
        QCoreApplication::processEvents();
        QCOMPARE(recorder.events,
                 (QStringList{"opened", "data ab", "data cd", "closed", "removed"}));
    }
};

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
