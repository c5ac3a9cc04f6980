// An open port whose reads fail for a reason other than the device leaving: it reports
// the fault, keeps reading and does not flood. No pty fails a read that way, so the
// faults come from readfault (preloaded by the test's CTest entry).
#include "serialport.h"

#include "eventrecorder.h"
#include "processprobes.h"
#include "ptypair.h"
#include "systemlog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

enum Fault { ReadFails = 1, PollFails = 2, PollReportsInvalid = 3 };

using Arm = void (*)(int what, int error, int times);
using Injected = int (*)();
using Setting = void (*)(int);

// How many of this process's descriptors are open on path.
int descriptorsOn(const QString &path)
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        count += fd.symLinkTarget() == path;
    return count;
}

} // namespace

class TestReadFault : public QObject
{
    Q_OBJECT

private:
    Arm m_arm = nullptr;
    Injected m_injected = nullptr;
    Setting m_refuseLineSets = nullptr;
    Setting m_slowReads = nullptr;
    // Each test's open port, the recorder its delegate.
    std::unique_ptr<PtyPair> m_pty;
    EventRecorder m_recorder;
    std::unique_ptr<SerialPort> m_port;

private slots:
    void initTestCase()
    {
        m_arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "readfault_arm"));
        m_injected = reinterpret_cast<Injected>(dlsym(RTLD_DEFAULT, "readfault_injected"));
        m_refuseLineSets =
            reinterpret_cast<Setting>(dlsym(RTLD_DEFAULT, "readfault_refuseLineSets"));
        m_slowReads = reinterpret_cast<Setting>(dlsym(RTLD_DEFAULT, "readfault_slowReads"));
        if (!m_arm || !m_injected || !m_refuseLineSets || !m_slowReads)
            QFAIL("run with readfault preloaded (LD_PRELOAD), as the CTest entry does");
    }
    void init()
    {
        m_pty = std::make_unique<PtyPair>();
        m_recorder.clear();
        m_port = std::make_unique<SerialPort>(QStringLiteral("ttyTest"), m_pty->slavePath);
        m_port->setDelegate(&m_recorder);
        m_port->open();
        QTRY_COMPARE(m_recorder.events, QStringList{"opened"});
    }
    void cleanup()
    {
        m_arm(0, 0, 0);
        m_refuseLineSets(0);
        m_slowReads(0);
        m_port.reset(); // closes the port without telling the recorder
        m_pty.reset();
    }

    // One fault, one error event; the port stays open and reads what comes after.
    void oneFaultThenReadingGoesOn_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("code"); // of the error event

        QTest::newRow("read() fails") << int(ReadFails) << EPROTO << EPROTO;
        QTest::newRow("poll() fails") << int(PollFails) << ENOMEM << ENOMEM;
        QTest::newRow("poll() reports POLLNVAL") << int(PollReportsInvalid) << 0 << EBADF;
    }
    void oneFaultThenReadingGoesOn()
    {
        QFETCH(int, fault);
        QFETCH(int, error);
        QFETCH(int, code);

        m_arm(fault, error, 1);
        if (fault == ReadFails)
            m_pty->write("a"); // the reader reads only what poll() said is there
        QTRY_COMPARE(m_injected(), 1);
        const QString errorEvent = QStringLiteral("error %1").arg(code);
        QStringList expected{"opened", errorEvent};
        if (fault == ReadFails)
            expected << QStringLiteral("data a"); // still there after the failed read
        QTRY_COMPARE(m_recorder.events, expected);

        QVERIFY(m_port->isOpen());
        m_pty->write("after");
        expected << QStringLiteral("data after");
        QTRY_COMPARE(m_recorder.events, expected);
        QCOMPARE(m_recorder.errors, 1);
        QCOMPARE(threadsNamed("serial reader"), 1);
    }

    // A read that says the device is gone (an unplugged adapter answers EIO or ENODEV)
    // ends the reader without an error event; closing is left to the port list's
    // departure handling, and works.
    void goneDeviceEndsTheReaderQuietly_data()
    {
        QTest::addColumn<int>("error");
        QTest::newRow("EIO") << EIO;
        QTest::newRow("ENXIO") << ENXIO;
        QTest::newRow("ENODEV") << ENODEV;
    }
    void goneDeviceEndsTheReaderQuietly()
    {
        QFETCH(int, error);

        m_arm(ReadFails, error, 1);
        m_pty->write("a");
        QTRY_COMPARE(m_injected(), 1);
        QTRY_COMPARE(threadsNamed("serial reader"), 0);
        QTest::qWait(200);
        QCOMPARE(m_recorder.events, QStringList{"opened"});
        QVERIFY(m_port->isOpen());
        QVERIFY(m_port->close());
        QCOMPARE(m_recorder.events, (QStringList{"opened", "closed"}));
    }

    // A fault on every read: retried every poll step, reported at most once a second.
    void repeatingFaultIsRateLimited()
    {
        QElapsedTimer timer;
        timer.start();
        m_arm(ReadFails, EPROTO, -1);
        m_pty->write("x");
        QTRY_VERIFY_WITH_TIMEOUT(m_injected() >= 15, 10000);
        const int errors = m_recorder.errors;
        const qint64 elapsed = timer.elapsed();
        const int injected = m_injected();
        // Reports a second apart: within `elapsed` there is room for at most this many.
        QVERIFY2(errors >= 1 && errors <= 1 + elapsed / 1000,
                 qPrintable(QStringLiteral("%1 error events for %2 failed reads in %3 ms")
                                .arg(errors)
                                .arg(injected)
                                .arg(elapsed)));
        for (const QString &event : m_recorder.events.mid(1))
            QCOMPARE(event, QStringLiteral("error %1").arg(EPROTO));

        m_arm(0, 0, 0); // the fault clears: the byte waiting all along is read
        QTRY_COMPARE(m_recorder.events.last(), QStringLiteral("data x"));
        QVERIFY(m_port->isOpen());
        m_pty->write("y");
        QTRY_COMPARE(m_recorder.events.last(), QStringLiteral("data y"));
    }

    // A line the driver will not have back as it was found: the refusal is logged and
    // the port closes all the same, whether closed or destroyed, with its reader ended
    // before anything it writes to goes (the reader is kept busy in slow reads of a
    // steady flow meanwhile).
    void refusedRestoreStillCloses_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("close()") << false;
        QTest::newRow("destructor") << true;
    }
    void refusedRestoreStillCloses()
    {
        QFETCH(bool, destroyed);
        QStringList log;
        const LogSink previous = setLogSink([&log](const QString &line) { log << line; });
        const QString slave = m_pty->slavePath;
        QCOMPARE(descriptorsOn(slave), 1);
        m_slowReads(50);
        // More than one read takes: some is still there when the close comes.
        m_pty->write(QByteArray(3000, 'x'));
        QTest::qWait(10);
        m_refuseLineSets(EINVAL);
        if (destroyed) {
            m_port.reset();
        } else {
            m_port->close();
            QVERIFY(!m_port->isOpen());
            QCOMPARE(m_recorder.events.last(), QStringLiteral("closed"));
        }
        m_refuseLineSets(0);
        QTRY_COMPARE(descriptorsOn(slave), 0);
        QCOMPARE(threadsNamed("serial reader"), 0);
        setLogSink(previous);
        QVERIFY2(log.filter(QStringLiteral("Unable to restore the line of ttyTest")).size() == 1,
                 qPrintable(log.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestReadFault)
#include "tst_readfault.moc"
