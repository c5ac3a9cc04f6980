// The machine-wide lock of a board: the same for every user, never held by a child,
// taken without opening the device.

#include "ptypair.h"
#include "uploadlock.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <grp.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

class TestUploadLock : public QObject
{
    Q_OBJECT

private:
    const PtyPair m_board;
    const QString m_node = m_board.slavePath; // a tty of our own, as a board's would be

private slots:
    void anotherUserFindsItTaken()
    {
        if (::geteuid() != 0)
            QSKIP("becoming another user needs root");
        const UploadLock ours = UploadLock::take(m_node);
        QCOMPARE(ours.state(), UploadLock::State::Held);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) < 0 || ::setgid(65534) < 0 || ::setuid(65534) < 0)
                ::_exit(100);
            ::_exit(int(UploadLock::take(m_node).state()));
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), int(UploadLock::State::TakenElsewhere));
    }

    // A child started while the lock is held (avrdude) must not keep it once we let go,
    // nor after we are gone.
    void childrenDoNotHoldIt()
    {
        UploadLock ours = UploadLock::take(m_node);
        QCOMPARE(ours.state(), UploadLock::State::Held);
        QProcess child;
        child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(child.waitForStarted());
        const auto endChild = qScopeGuard([&child] {
            child.kill();
            child.waitForFinished();
        });
        ours.release();
        QCOMPARE(UploadLock::take(m_node).state(), UploadLock::State::Held);
    }

    // Opening a board's tty resets many boards.
    void theDeviceIsNeverOpened()
    {
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(m_node).constData(), IN_OPEN) >= 0);
        QCOMPARE(UploadLock::take(m_node).state(), UploadLock::State::Held);
        char event[4096];
        QCOMPARE(::read(watch, event, sizeof event), ssize_t(-1));
        QCOMPARE(errno, EAGAIN);
    }
};

QTEST_GUILESS_MAIN(TestUploadLock)
#include "tst_uploadlock.moc"
