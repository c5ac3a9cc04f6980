// The machine-wide lock of a board: held only by those who may open it, the same for
// every user and in every network namespace, naming its holder, gone with it however it
// ends, never held by a child, and looked at without opening the device.

#include "backgroundwork.h"
#include "lockholderprocess.h"
#include "ptypair.h"
#include "uploadlock.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A released lock's node closes on a thread of its own, and the board is ours until it has.
bool closed()
{
    return BackgroundWork::waitForAll(std::chrono::seconds(5));
}

bool canUnshareNetwork()
{
    return QProcess::execute(QStringLiteral("unshare"),
                             {QStringLiteral("--net"), QStringLiteral("true")}) == 0;
}

} // namespace

class TestUploadLock : public QObject
{
    Q_OBJECT

private:
    const PtyPair m_board;
    const QString m_node = m_board.slavePath; // a tty of our own, as a board's would be

private slots:
    void init()
    {
        // Only root may open it, as a board's node is only the dialout group's.
        QCOMPARE(::chmod(QFile::encodeName(m_node).constData(), 0600), 0);
        QVERIFY(closed()); // the last test's locks
    }

    // Another user who may open the board finds it taken, and is told by whom.
    void anotherUserFindsItTaken()
    {
        if (::geteuid() != 0)
            QSKIP("becoming another user needs root");
        QCOMPARE(::chmod(QFile::encodeName(m_node).constData(), 0666), 0);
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

        // Unnamed: that user may not look into our open files to confirm who holds it.
        const LockHolder theirs({QStringLiteral("--user"), QStringLiteral("65534"), m_node});
        QCOMPARE(theirs.said, QByteArray("TakenElsewhere 0"));
    }

    // And the other way round: the holder is named, its user too when not ours.
    void theHolderIsNamed()
    {
        if (::geteuid() != 0)
            QSKIP("becoming another user needs root");
        QCOMPARE(::chmod(QFile::encodeName(m_node).constData(), 0666), 0);
        const LockHolder theirs({QStringLiteral("--name"), QStringLiteral("dereriv"),
                                 QStringLiteral("--user"), QStringLiteral("65534"), m_node});
        QCOMPARE(theirs.said, QByteArray("Held"));
        const UploadLock ours = UploadLock::take(m_node);
        QCOMPARE(ours.state(), UploadLock::State::TakenElsewhere);
        QCOMPARE(ours.holder().pid, theirs.pid());
        QCOMPARE(ours.holder().uid, uid_t(65534));
        QCOMPARE(ours.holder().program, QStringLiteral("dereriv"));
        UploadLock::Holder looked;
        QVERIFY(UploadLock::isTakenElsewhere(m_node, &looked));
        QCOMPARE(looked.pid, theirs.pid());
        QCOMPARE(looked.uid, uid_t(65534));
    }

    // A user who may not open the board holds what once was its lock, an abstract
    // socket named after the node, and tries the lock itself: neither keeps us out.
    void aUserWhoCannotOpenTheBoardBlocksNothing()
    {
        if (::geteuid() != 0)
            QSKIP("making a user needs root");
        const QByteArray name = "dereriv-t" + QByteArray::number(::getpid());
        QCOMPARE(QProcess::execute(QStringLiteral("useradd"),
                                   {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                    QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                                    QStringLiteral("--user-group"), QString::fromLatin1(name)}),
                 0);
        const auto removeUser = qScopeGuard(
            [&name] { QProcess::execute(QStringLiteral("userdel"), {QString::fromLatin1(name)}); });
        const passwd *user = ::getpwnam(name.constData());
        QVERIFY(user);
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;

        struct stat node = {};
        QCOMPARE(::stat(QFile::encodeName(m_node).constData(), &node), 0);
        const QByteArray oldName = "dereriv/upload/" +
                                   QByteArray::number(quint64(node.st_dev), 16) + '/' +
                                   QByteArray::number(quint64(node.st_ino), 16);
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const pid_t squatter = ::fork();
        QVERIFY(squatter >= 0);
        if (squatter == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) < 0 || ::setgid(gid) < 0 || ::setuid(uid) < 0)
                ::_exit(100);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, oldName.constData(), size_t(oldName.size()));
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(socket, reinterpret_cast<const sockaddr *>(&address),
                       socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(oldName.size()))) !=
                    0 ||
                ::listen(socket, 1) != 0)
                ::_exit(101);
            // The board itself is closed to this user.
            const char state = char('0' + int(UploadLock::take(m_node).state()));
            if (::write(ready[1], &state, 1) != 1)
                ::_exit(102);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        const auto endSquatter = qScopeGuard([squatter] {
            ::kill(squatter, SIGKILL);
            ::waitpid(squatter, nullptr, 0);
        });
        char state = 0;
        QCOMPARE(::read(ready[0], &state, 1), ssize_t(1));
        ::close(ready[0]);
        QCOMPARE(state, char('0' + int(UploadLock::State::Unavailable)));

        QVERIFY(!UploadLock::isTakenElsewhere(m_node));
        const UploadLock ours = UploadLock::take(m_node);
        QCOMPARE(ours.state(), UploadLock::State::Held);
    }

    // A copy in a sandbox with a network of its own still meets the others' lock, and
    // they meet its.
    void seenAcrossNetworkNamespaces()
    {
        if (!canUnshareNetwork())
            QSKIP("cannot make a network namespace here (needs root or user namespaces)");
        {
            const LockHolder sandboxed({m_node}, true);
            QCOMPARE(sandboxed.said, QByteArray("Held"));
            const UploadLock ours = UploadLock::take(m_node);
            QCOMPARE(ours.state(), UploadLock::State::TakenElsewhere);
            QCOMPARE(ours.holder().pid, sandboxed.pid());
        }
        const UploadLock ours = UploadLock::take(m_node);
        QCOMPARE(ours.state(), UploadLock::State::Held);
        const LockHolder sandboxed({m_node}, true);
        QCOMPARE(sandboxed.said, QByteArray("TakenElsewhere ") + QByteArray::number(::getpid()));
    }

    // Killed, the holder takes the lock along.
    void goesWithItsHolderEvenKilled()
    {
        auto holder = std::make_unique<LockHolder>(QStringList{m_node});
        QCOMPARE(holder->said, QByteArray("Held"));
        QCOMPARE(UploadLock::take(m_node).state(), UploadLock::State::TakenElsewhere);
        ::kill(holder->pid(), SIGKILL);
        QVERIFY(holder->process.waitForFinished(5000));
        QCOMPARE(UploadLock::take(m_node).state(), UploadLock::State::Held);
    }

    // Two locks of this process on one device, under two names.
    void oneHolderInThisProcess()
    {
        const QString link =
            QDir::temp().filePath(QStringLiteral("dereriv-lock-link-%1").arg(::getpid()));
        QFile::remove(link);
        QVERIFY(QFile::link(m_node, link));
        const auto removeLink = qScopeGuard([&link] { QFile::remove(link); });
        UploadLock first = UploadLock::take(m_node);
        QCOMPARE(first.state(), UploadLock::State::Held);
        const UploadLock second = UploadLock::take(link);
        QCOMPARE(second.state(), UploadLock::State::TakenElsewhere);
        QVERIFY(second.holder().isThisProcess());
        QVERIFY(UploadLock::isTakenElsewhere(link));
        first.release();
        QVERIFY(closed());
        QVERIFY(!UploadLock::isTakenElsewhere(link));
        QCOMPARE(UploadLock::take(link).state(), UploadLock::State::Held);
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
        QVERIFY(closed());
        QCOMPARE(UploadLock::take(m_node).state(), UploadLock::State::Held);
    }

    // Opening a board's tty resets many boards: the look before the file dialog, free
    // or taken, never does.
    void lookingNeverOpensTheDevice()
    {
        const LockHolder holder({m_node});
        QCOMPARE(holder.said, QByteArray("Held"));
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(m_node).constData(), IN_OPEN) >= 0);
        UploadLock::Holder found;
        QVERIFY(UploadLock::isTakenElsewhere(m_node, &found));
        QCOMPARE(found.pid, holder.pid());
        QVERIFY(!UploadLock::isTakenElsewhere(QStringLiteral("/dev/null")));
        char event[4096];
        QCOMPARE(::read(watch, event, sizeof event), ssize_t(-1));
        QCOMPARE(errno, EAGAIN);
    }

    // Every node of one device is that device: a second mknod of it (as a container's /dev
    // has) is refused while another is locked, whichever the holder and we use, and the
    // look says so too. /dev/full stands for the board: a pty's slave opens only from its
    // own devpts.
    void everyNodeOfTheDeviceIsRefused_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("tried");
        QTest::addColumn<QString>("holder");
        QTest::newRow("another copy, two mknods") << "a" << "b" << "copy";
        QTest::newRow("another copy on the device's node") << "/dev/full" << "a" << "copy";
        QTest::newRow("another copy, the device's node tried") << "a" << "/dev/full" << "copy";
        QTest::newRow("another program, two mknods") << "a" << "b" << "flock";
        QTest::newRow("this process, two mknods") << "a" << "b" << "here";
    }
    void everyNodeOfTheDeviceIsRefused()
    {
        QFETCH(QString, held);
        QFETCH(QString, tried);
        QFETCH(QString, holder);
        if (::geteuid() != 0)
            QSKIP("mknod needs root");
        QTemporaryDir dir;
        struct stat device = {};
        if (::stat("/dev/full", &device) != 0)
            QSKIP("no /dev/full here");
        for (const char *name : {"a", "b"})
            QCOMPARE(::mknod(QFile::encodeName(dir.filePath(QLatin1String(name))).constData(),
                             S_IFCHR | 0600, device.st_rdev),
                     0);
        for (QString *path : {&held, &tried})
            *path = QDir(dir.path()).filePath(*path); // an absolute path stays as it is
        std::unique_ptr<LockHolder> copy;
        QProcess program;
        const auto endProgram = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished();
        });
        UploadLock ours;
        pid_t holderPid = ::getpid();
        if (holder == QLatin1String("here")) {
            ours = UploadLock::take(held);
            QCOMPARE(ours.state(), UploadLock::State::Held);
        } else if (holder == QLatin1String("copy")) {
            copy = std::make_unique<LockHolder>(QStringList{held});
            QCOMPARE(copy->said, QByteArray("Held"));
            holderPid = copy->pid();
        } else { // util-linux's flock(1) locks that one node only
            program.start(QStringLiteral("flock"), {QStringLiteral("--nonblock"), held,
                                                    QStringLiteral("--command"),
                                                    QStringLiteral("echo Held; exec cat")});
            QVERIFY(program.waitForReadyRead(5000));
            QCOMPARE(program.readLine().trimmed(), QByteArray("Held"));
            holderPid = pid_t(program.processId());
        }
        const UploadLock second = UploadLock::take(tried);
        QCOMPARE(second.state(), UploadLock::State::TakenElsewhere);
        QCOMPARE(second.holder().pid, holderPid);
        UploadLock::Holder looked;
        QVERIFY(UploadLock::isTakenElsewhere(tried, &looked));
        QCOMPARE(looked.pid, holderPid);

        copy.reset();
        program.kill();
        program.waitForFinished();
        ours.release();
        QVERIFY(closed());
        QVERIFY(!UploadLock::isTakenElsewhere(tried));
        QCOMPARE(UploadLock::take(tried).state(), UploadLock::State::Held);
    }

    // A locker that forks and exits leaves the lock with its child, and /proc/locks keeps
    // the gone parent's pid, which another process may get next: neither is named.
    void aLockerThatForkedIsNeverNamed_data()
    {
        QTest::addColumn<bool>("reused");
        QTest::newRow("its pid free") << false;
        QTest::newRow("its pid given to another") << true;
    }
    void aLockerThatForkedIsNeverNamed()
    {
        QFETCH(bool, reused);
        if (reused && ::geteuid() != 0)
            QSKIP("choosing the next pid needs root");
        int keep[2];
        QCOMPARE(::pipe2(keep, O_CLOEXEC), 0);
        const pid_t locker = ::fork();
        QVERIFY(locker >= 0);
        if (locker == 0) {
            const int fd = ::open(QFile::encodeName(m_node).constData(), O_RDWR | O_NOCTTY);
            // The heir of the row before may still be on its way out, its lock with it.
            bool locked = false;
            for (int tries = 0; fd >= 0 && !locked && tries < 500; ++tries) {
                locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                if (!locked && errno != EWOULDBLOCK)
                    break;
                if (!locked)
                    ::usleep(10000);
            }
            if (!locked)
                ::_exit(1);
            if (::fork() == 0) { // the heir keeps the descriptor until the test lets go
                ::close(keep[1]);
                char byte;
                while (::read(keep[0], &byte, 1) > 0) {
                }
                ::_exit(0);
            }
            ::_exit(0);
        }
        ::close(keep[0]);
        const auto release = qScopeGuard([&keep] { ::close(keep[1]); });
        int status = 0;
        QCOMPARE(::waitpid(locker, &status, 0), locker);
        QCOMPARE(WEXITSTATUS(status), 0);
        QProcess impostor;
        const auto endImpostor = qScopeGuard([&impostor] {
            impostor.kill();
            impostor.waitForFinished();
        });
        if (reused && !startWithPid(&impostor, locker))
            QSKIP("the pid was taken by another process first");

        const UploadLock ours = UploadLock::take(m_node);
        QCOMPARE(ours.state(), UploadLock::State::TakenElsewhere);
        QCOMPARE(ours.holder().pid, 0);
        UploadLock::Holder looked;
        QVERIFY(UploadLock::isTakenElsewhere(m_node, &looked));
        QCOMPARE(looked.pid, 0);
        QVERIFY(looked.program.isEmpty());
    }

private:
    // Starts a sleep as pid, through the kernel's last-given pid; a few tries on a busy machine.
    static bool startWithPid(QProcess *process, pid_t pid)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            QFile last(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
            if (!last.open(QIODevice::WriteOnly) || last.write(QByteArray::number(pid - 1)) < 0)
                return false;
            last.close();
            process->start(QStringLiteral("sleep"), {QStringLiteral("30")});
            if (!process->waitForStarted())
                return false;
            if (process->processId() == pid)
                return true;
            process->kill();
            process->waitForFinished();
        }
        return false;
    }
};

QTEST_GUILESS_MAIN(TestUploadLock)
#include "tst_uploadlock.moc"
