// The app as a process: a termination signal during an upload ends it in order, and
// even a killed app leaves no avrdude behind.

#include "intelhexwriter.h"
#include "processprobes.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads the line until avrdude asks for the board's sync (STK_GET_SYNC, CRC_EOP): it
// has set the line up and is in its retry loop.
bool awaitSync(int master)
{
    QByteArray seen;
    const QDeadlineTimer deadline(10000);
    while (!seen.contains("\x30\x20") && !deadline.hasExpired()) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char bytes[256];
        const ssize_t count = ::read(master, bytes, sizeof bytes);
        if (count > 0)
            seen.append(bytes, count);
    }
    return seen.contains("\x30\x20");
}

// Debian 12's <sys/pidfd.h> lacks its C linkage.
int pidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfdSendSignal(int pidfd, int signalNumber)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0) == 0;
}

} // namespace

class TestTermination : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_hexPath;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // An orphaned avrdude comes to us, so that we can tell it is alive or gone.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        m_hexPath = m_dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(IntelHexWriter::writeFile(m_hexPath, QByteArray(4096, '\x5a')));
    }

    void uploadEndsWithTheApp_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<int>("appExitMs");     // the app has exited by then
        QTest::addColumn<int>("avrdudeGoneMs"); // and avrdude by this long after
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<int>("times"); // how often the signal is sent; 0: until the app has gone
        QTest::addColumn<int>("apartMs");
        QTest::newRow("SIGTERM") << int(SIGTERM) << 2000 << 0 << false << 1 << 0;
        QTest::newRow("SIGINT") << int(SIGINT) << 2000 << 0 << false << 1 << 0;
        QTest::newRow("SIGHUP") << int(SIGHUP) << 2000 << 0 << false << 1 << 0;
        QTest::newRow("SIGTERM, line hung up") << int(SIGTERM) << 2000 << 0 << true << 1 << 0;
        // A second signal while the first quit is on its way, wherever in the teardown
        // it lands, is the same quit.
        QTest::newRow("SIGTERM twice, 5 ms apart") << int(SIGTERM) << 2000 << 0 << false << 2 << 5;
        QTest::newRow("SIGTERM every millisecond") << int(SIGTERM) << 2000 << 0 << false << 0 << 1;
        QTest::newRow("SIGHUP every millisecond") << int(SIGHUP) << 2000 << 0 << false << 0 << 1;
        // No teardown at all: the kernel's parent-death signal must do it.
        QTest::newRow("SIGKILL") << int(SIGKILL) << 2000 << 1000 << false << 1 << 0;
        QTest::newRow("SIGKILL, line hung up") << int(SIGKILL) << 2000 << 1000 << true << 1 << 0;
    }

    void uploadEndsWithTheApp()
    {
        QFETCH(int, signalNumber);
        QFETCH(int, appExitMs);
        QFETCH(int, avrdudeGoneMs);
        QFETCH(bool, hangUp);
        QFETCH(int, times);
        QFETCH(int, apartMs);

        // A board that never answers: avrdude would go on trying for most of a minute.
        int master = -1, slave = -1;
        char slaveName[64] = {};
        QCOMPARE(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::close(slave);
        const auto closeMaster = qScopeGuard([&master] {
            if (master >= 0)
                ::close(master);
        });

        QProcess app;
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(APPHOST), {QString::fromLocal8Bit(slaveName), m_hexPath});
        QVERIFY(app.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(app.canReadLine() || app.state() == QProcess::NotRunning, 20000);
        const QByteArray line = app.readLine().trimmed();
        QVERIFY2(line.startsWith("avrdude="), line.constData());
        const pid_t avrdude = pid_t(line.mid(8).toLongLong());
        QVERIFY(avrdude > 0);
        QVERIFY(!processGone(avrdude));
        // Whatever the outcome, none is left to write to a board.
        const auto killAvrdude = qScopeGuard([avrdude] {
            if (!processGone(avrdude)) {
                ::kill(avrdude, SIGKILL);
                ::waitpid(avrdude, nullptr, 0);
            }
        });
        if (hangUp) {
            // The line hangs up under avrdude, which then reads nothing but waits on
            // for minutes without a word, so no broken pipe ends it when the app dies.
            QVERIFY(awaitSync(master));
            ::close(master);
            master = -1;
        }

        // Through a pidfd, so that no signal can reach another process that has been
        // given the app's number once it is gone.
        const int pidfd = pidfdOpen(pid_t(app.processId()));
        QVERIFY(pidfd >= 0);
        const auto closePidfd = qScopeGuard([pidfd] { ::close(pidfd); });
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        QVERIFY(pidfdSendSignal(pidfd, signalNumber));
        const QDeadlineTimer appExit(appExitMs);
        for (int sent = 1; (times == 0 || sent < times) && !appExit.hasExpired(); ++sent)
            if (app.waitForFinished(apartMs) || !pidfdSendSignal(pidfd, signalNumber))
                break;
        QVERIFY2(app.state() == QProcess::NotRunning ||
                     app.waitForFinished(int(qMax(appExit.remainingTime(), qint64(0)))),
                 qPrintable(QStringLiteral("still running after %1 ms").arg(appExitMs)));
        if (signalNumber != SIGKILL) {
            QCOMPARE(app.exitStatus(), QProcess::NormalExit); // quit, not killed by it
            QCOMPARE(app.exitCode(), 0);
        }
        const QDeadlineTimer gone(avrdudeGoneMs);
        while (!processGone(avrdude) && !gone.hasExpired())
            QTest::qSleep(10);
        QVERIFY2(processGone(avrdude),
                 qPrintable(QStringLiteral("avrdude %1 still there %2 ms after the signal")
                                .arg(avrdude)
                                .arg(sinceSignal.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestTermination)
#include "tst_termination.moc"
