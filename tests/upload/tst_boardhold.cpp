// The board's hold moves from the window's open port to the upload without a gap: a
// program that tries for the board all the while never gets it until the upload ends.

#include "boardhold.h"
#include "eventrecorder.h"
#include "ptypair.h"
#include "serialport.h"

#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Another program looping on flock(LOCK_EX | LOCK_NB) on its own open of path for ms
// milliseconds; it exits 1 if it ever got the lock, 0 if not, 2 if it could not try.
pid_t contender(const QByteArray &path, int ms)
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
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::_exit(1);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > ms)
            ::_exit(0);
    }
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
};

QTEST_GUILESS_MAIN(TestBoardHold)
#include "tst_boardhold.moc"
