// The board's hold moves from the window's open port to the upload without a gap: a
// program that tries for the board all the while never gets it until the upload ends.
// No pty waits in close(): a driver's stalled close comes from closestall, preloaded by
// the test's CTest entry.

#include "backgroundwork.h"
#include "boardhold.h"
#include "eventrecorder.h"
#include "ptypair.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <dlfcn.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Another program looping on flock(LOCK_EX | LOCK_NB) on its own open of path for ms
// milliseconds; it exits 1 if it ever got the lock (kept for keepMs), 0 if not, 2 if it
// could not try.
pid_t contender(const QByteArray &path, int ms, int keepMs = 0)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Another program shares none of our open files.
    ::close_range(3, ~0U, 0);
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        ::_exit(2);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::usleep(useconds_t(keepMs) * 1000);
            ::_exit(1);
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > ms)
            ::_exit(0);
    }
}

template <typename Function> Function found(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

int exitCode(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        const pid_t other = contender(node, 500);
        QTest::qWait(50); // it is trying
        QVERIFY(port.close());
        QVERIFY(hold.confirm());
        QCOMPARE(exitCode(other), 0);

        // The upload's end lets go: the other program gets the board.
        hold.release();
        QCOMPARE(exitCode(contender(node, 5000)), 1);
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

        const pid_t other = contender(node, 3000, 500);
        QTest::qWait(50); // it is trying
        QVERIFY(hold.confirm()); // the port's lock, while it is open
        QVERIFY(port.close());
        QTest::qWait(100); // it gets in before the hold looks again
        QVERIFY(!hold.confirm());
        QVERIFY(hold.isLost());
        QCOMPARE(exitCode(other), 1);
        QVERIFY(!hold.confirm()); // the other program has let go: lost is lost all the same
        hold.release();
        QVERIFY(!hold.isLost());
    }

    // The port's own open file is shared: nothing is lost, however long the hold waits.
    void aSharedHoldIsNeverLost()
    {
        const PtyPair board;
        EventRecorder recorder;
        SerialPort port(QStringLiteral("ttyTest"), board.slavePath);
        port.setDelegate(&recorder);
        port.open();
        QVERIFY(port.isOpen());
        BoardHold hold = BoardHold::take(board.slavePath, &port);
        QCOMPARE(hold.state(), UploadLock::State::Held);
        const QByteArray node = QFile::encodeName(board.slavePath);
        const pid_t other = contender(node, 500);
        QVERIFY(port.close());
        QTest::qWait(100);
        QVERIFY(hold.confirm());
        QCOMPARE(exitCode(other), 0);
        QVERIFY(hold.confirm());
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
        QCOMPARE(exitCode(contender(node, 300)), 0);
        QVERIFY(UploadLock::isTakenElsewhere(board.slavePath));
        // Quit waits for background work at most its bound, a stalled close or not.
        clock.restart();
        QVERIFY(!BackgroundWork::waitForAll(std::chrono::milliseconds(300)));
        QVERIFY(clock.elapsed() < 2000);

        releaseStall();
        QVERIFY(BackgroundWork::waitForAll(std::chrono::seconds(5)));
        QCOMPARE(stall(), 2);
        QVERIFY(!UploadLock::isTakenElsewhere(board.slavePath));
        QCOMPARE(exitCode(contender(node, 5000)), 1);
    }
};

QTEST_GUILESS_MAIN(TestBoardHold)
#include "tst_boardhold.moc"
