// The board's hold moves from the window's open port to the upload without a gap: a
// program that tries for the board all the while never gets it until the upload ends.
// No pty waits in close(), and no descriptor limit meets one call alone: a driver's
// stalled close and a refused duplicate come from closestall and dupfault, preloaded by
// the test's CTest entry.

#include "backgroundwork.h"
#include "boardhold.h"
#include "eventrecorder.h"
#include "flockcontender.h"
#include "ptypair.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <dlfcn.h>

namespace {

template <typename Function> Function found(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

class TestBoardHold : public QObject
{
    Q_OBJECT

private slots:
    void closingThePortMidUploadHandsNothingAway_data()
    {
        QTest::addColumn<bool>("portOpen");
        QTest::newRow("port open at the start") << true;
        QTest::newRow("port closed at the start") << false;
    }
    void closingThePortMidUploadHandsNothingAway()
    {
        QFETCH(bool, portOpen);
        const PtyPair board;
        EventRecorder recorder;
        SerialPort port(QStringLiteral("ttyTest"), board.slavePath);
        port.setDelegate(&recorder);
        if (portOpen) {
            port.open();
            QVERIFY(port.isOpen());
        }
        BoardHold hold = BoardHold::take(board.slavePath, &port);
        QCOMPARE(hold.state(), UploadLock::State::Held);

        const QByteArray node = QFile::encodeName(board.slavePath);
        const pid_t other = flockContender(node, 500);
        QTest::qWait(50); // it is trying
        QVERIFY(port.close());
        QVERIFY(hold.confirm());
        QCOMPARE(contenderExit(other), 0);

        // The upload's end lets go: the other program gets the board.
        hold.release();
        QCOMPARE(contenderExit(flockContender(node, 5000)), 1);
    }

    // The port's open file cannot be shared (the process is at its limit of descriptors):
    // the lock is the port's until it closes, and the upload's once it takes it after.
    // Another program that gets in between has the board; the hold says so, then and on,
    // and never claims the board again.
    void aHoldLostAllTheSameSaysSo()
    {
        const auto arm = found<void (*)(const char *)>("dupfault_arm");
        const auto refused = found<int (*)()>("dupfault_refused");
        if (!arm || !refused)
            QFAIL("run with dupfault preloaded (LD_PRELOAD), as the CTest entry does");
        const PtyPair board;
        EventRecorder recorder;
        SerialPort port(QStringLiteral("ttyTest"), board.slavePath);
        port.setDelegate(&recorder);
        port.open();
        QVERIFY(port.isOpen());
        const QByteArray node = QFile::encodeName(board.slavePath);
        arm(node.constData());
        BoardHold hold = BoardHold::take(board.slavePath, &port);
        QCOMPARE(refused(), 1);
        QCOMPARE(hold.state(), UploadLock::State::Held);

        const pid_t other = flockContender(node, 3000, 500);
        QTest::qWait(50);        // it is trying
        QVERIFY(hold.confirm()); // the port's lock, while it is open
        QVERIFY(port.close());
        QTest::qWait(100); // it gets in before the hold looks again
        QVERIFY(!hold.confirm());
        QVERIFY(hold.isLost());
        QCOMPARE(contenderExit(other), 1);
        QVERIFY(!hold.confirm()); // the other program has let go: lost is lost all the same
        hold.release();
        QVERIFY(!hold.isLost());
    }

    // The upload's end, on a line whose output cannot drain: the close waits in the
    // driver, the window does not, and the board is not let go before the close.
    void stalledCloseAtTheEndHoldsNeitherTheWindowNorQuit()
    {
        const auto arm = found<void (*)(const char *, int)>("closestall_arm");
        const auto releaseStall = found<void (*)()>("closestall_release");
        const auto stall = found<int (*)()>("closestall_state");
        if (!arm || !releaseStall || !stall)
            QFAIL("run with closestall preloaded (LD_PRELOAD), as the CTest entry does");
        const PtyPair board;
        BoardHold hold = BoardHold::take(board.slavePath);
        QCOMPARE(hold.state(), UploadLock::State::Held);
        const QByteArray node = QFile::encodeName(board.slavePath);
        arm(node.constData(), 20000);
        const auto unstall = qScopeGuard([releaseStall] { releaseStall(); });

        QElapsedTimer clock;
        clock.start();
        hold.release();
        QVERIFY2(clock.elapsed() < 1000, "the release waited for the driver");
        QTRY_COMPARE(stall(), 1); // inside close()
        QCOMPARE(contenderExit(flockContender(node, 300)), 0);
        QVERIFY(UploadLock::isTakenElsewhere(board.slavePath));
        // Quit waits for background work at most its bound, a stalled close or not.
        clock.restart();
        QVERIFY(!BackgroundWork::waitForAll(std::chrono::milliseconds(300)));
        QVERIFY(clock.elapsed() < 2000);

        releaseStall();
        QVERIFY(BackgroundWork::waitForAll(std::chrono::seconds(5)));
        QCOMPARE(stall(), 2);
        QVERIFY(!UploadLock::isTakenElsewhere(board.slavePath));
        QCOMPARE(contenderExit(flockContender(node, 5000)), 1);
    }
};

QTEST_GUILESS_MAIN(TestBoardHold)
#include "tst_boardhold.moc"
