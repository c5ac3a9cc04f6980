// A device whose driver holds close() (output that cannot drain, a closing wait) must not
// hold the window, nor keep the port locked. No pty waits in close(), so the wait comes
// from closestall, preloaded by the test's CTest entry.
#include "backgroundwork.h"
#include "serialport.h"

#include "eventrecorder.h"
#include "ptypair.h"
#include "systemlog.h"

#include <QRegularExpression>
#include <QTest>

#include <dlfcn.h>
#include <linux/serial.h>

namespace {

using Arm = void (*)(const char *path, int ms);
using Release = void (*)();
using State = int (*)();
using FakeSerial = void (*)(int closingWait);
using ClosingWaitSet = int (*)();

enum Stall { NotYet = 0, Inside = 1, Closed = 2 };

template <typename Function> Function found(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

class TestSlowClose : public QObject
{
    Q_OBJECT

private:
    Arm m_arm = found<Arm>("closestall_arm");
    Release m_release = found<Release>("closestall_release");
    State m_state = found<State>("closestall_state");
    FakeSerial m_fakeSerial = found<FakeSerial>("closestall_fakeSerial");
    ClosingWaitSet m_closingWaitSet = found<ClosingWaitSet>("closestall_closingWaitSet");
    QStringList m_log;
    LogSink m_previous;

private slots:
    void initTestCase()
    {
        if (!m_arm || !m_release || !m_state || !m_fakeSerial || !m_closingWaitSet)
            QFAIL("run with closestall preloaded (LD_PRELOAD), as the CTest entry does");
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
    }
    void cleanupTestCase() { setLogSink(m_previous); }

    // close() returns while the driver still holds the descriptor; the lock is let go
    // already, so the port opens again at once; the slow close is one log line.
    void closeDoesNotWaitForTheDriver()
    {
        PtyPair pty;
        EventRecorder recorder;
        SerialPort port(QStringLiteral("ttyTest"), pty.slavePath);
        port.setDelegate(&recorder);
        port.open();
        QTRY_COMPARE(recorder.events, QStringList{"opened"});

        m_arm(pty.slavePath.toLocal8Bit().constData(), 20000);
        QVERIFY(port.close());
        QCOMPARE(recorder.events, (QStringList{"opened", "closed"}));
        QVERIFY2(m_state() != Closed, "close() waited for the driver");
        QTRY_COMPARE(m_state(), int(Inside));

        port.open();
        QTRY_COMPARE(recorder.events, (QStringList{"opened", "closed", "opened"}));
        QCOMPARE(m_state(), int(Inside));

        QTest::qWait(600); // past what counts as slow
        // The process's end waits for the close only as long as it is told.
        QVERIFY(!BackgroundWork::waitForAll(std::chrono::milliseconds(100)));
        m_release();
        QVERIFY(BackgroundWork::waitForAll(std::chrono::seconds(5)));
        QCOMPARE(m_state(), int(Closed));
        QTRY_COMPARE(m_log.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^Closing ttyTest took \\d+ ms$"))
                     .match(m_log.constFirst())
                     .hasMatch(),
                 qPrintable(m_log.constFirst()));
        QVERIFY(port.close());
        m_log.clear();
    }

    // A serial driver's closing wait (30 s by default, in hundredths) goes to none at open.
    void closingWaitDroppedAtOpen()
    {
        PtyPair pty;
        EventRecorder recorder;
        SerialPort port(QStringLiteral("ttyTest"), pty.slavePath);
        port.setDelegate(&recorder);
        m_fakeSerial(3000);
        port.open();
        QCOMPARE(m_closingWaitSet(), int(ASYNC_CLOSING_WAIT_NONE));
        m_fakeSerial(-1);
        QTRY_COMPARE(recorder.events, QStringList{"opened"});
        QVERIFY(port.close());
        QVERIFY(m_log.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSlowClose)
#include "tst_slowclose.moc"
