// Two copies of the app on one machine: while one uploads to a board, the other refuses
// to, under any name of the device, and takes it once the first is gone, even killed.

#include "intelhexwriter.h"
#include "processprobes.h"
#include "ptypair.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

class TestSecondCopy : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_hexPath;
    QList<pid_t> m_avrdudes; // every avrdude an app reported, to be gone at the end

    // The app uploading to the port, and what it said first: "avrdude=<pid>" or
    // "refused=<why>". In a network namespace of its own, as in a sandbox without
    // network, if asked.
    std::unique_ptr<QProcess> startApp(const QString &port, QByteArray *said,
                                       bool ownNetwork = false)
    {
        auto app = std::make_unique<QProcess>();
        app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (ownNetwork) // unshare makes the namespace and becomes the app, keeping its pid
            app->start(QStringLiteral("unshare"),
                       {QStringLiteral("--net"), QStringLiteral(APPHOST), port, m_hexPath});
        else
            app->start(QStringLiteral(APPHOST), {port, m_hexPath});
        app->waitForStarted();
        QDeadlineTimer deadline(20000);
        while (!app->canReadLine() && app->state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            app->waitForReadyRead(100);
        *said = app->readLine().trimmed();
        if (said->startsWith("avrdude="))
            m_avrdudes << pid_t(said->mid(8).toLongLong());
        return app;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A killed app's avrdude comes to us, so that we can tell it is gone.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        m_hexPath = m_dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(IntelHexWriter::writeFile(m_hexPath, QByteArray(4096, '\x5a')));
    }

    void cleanup()
    {
        for (const pid_t avrdude : std::as_const(m_avrdudes)) {
            if (!processGone(avrdude))
                ::kill(avrdude, SIGKILL);
            QTRY_VERIFY(processGone(avrdude));
        }
        m_avrdudes.clear();
    }

    void secondCopyIsRefused_data()
    {
        QTest::addColumn<bool>("throughALink"); // the second names the device by a link
        QTest::addColumn<bool>("firstOwnNetwork");  // the first in a network namespace
        QTest::addColumn<bool>("secondOwnNetwork"); // and the second
        QTest::newRow("the same path") << false << false << false;
        QTest::newRow("a link to the node") << true << false << false;
        QTest::newRow("the first in a network namespace of its own") << false << true << false;
        QTest::newRow("the second in a network namespace of its own") << true << false << true;
    }

    void secondCopyIsRefused()
    {
        QFETCH(bool, throughALink);
        QFETCH(bool, firstOwnNetwork);
        QFETCH(bool, secondOwnNetwork);
        if ((firstOwnNetwork || secondOwnNetwork) &&
            QProcess::execute(QStringLiteral("unshare"),
                              {QStringLiteral("--net"), QStringLiteral("true")}) != 0)
            QSKIP("cannot make a network namespace here (needs root or user namespaces)");
        // A board that never answers: the first avrdude goes on trying while we look.
        const PtyPair board;
        const QString node = board.slavePath;
        QString secondName = node;
        if (throughALink) {
            secondName = m_dir.filePath(QStringLiteral("usb-Arduino_Uno-if00"));
            QFile::remove(secondName);
            QVERIFY(QFile::link(node, secondName));
        }

        QByteArray said;
        const std::unique_ptr<QProcess> first = startApp(node, &said, firstOwnNetwork);
        QVERIFY2(said.startsWith("avrdude="), said.constData());
        const pid_t firstAvrdude = m_avrdudes.constLast();

        // Told who holds it: the first, run by the same user.
        const std::unique_ptr<QProcess> second = startApp(secondName, &said, secondOwnNetwork);
        QCOMPARE(said, QStringLiteral("refused=An upload to board is already running in another "
                                      "Dereriv window, or the port is open there (process %1).")
                           .arg(first->processId())
                           .toUtf8());
        QVERIFY(second->waitForFinished(5000));
        QCOMPARE(second->exitCode(), 4);
        QVERIFY(!processGone(firstAvrdude)); // the first goes on undisturbed

        // Killed, the first takes its lock along; its avrdude dies with it.
        ::kill(pid_t(first->processId()), SIGKILL);
        QVERIFY(first->waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(processGone(firstAvrdude), 5000);
        const std::unique_ptr<QProcess> third = startApp(secondName, &said);
        QVERIFY2(said.startsWith("avrdude="), said.constData());
        ::kill(pid_t(third->processId()), SIGTERM);
        QVERIFY(third->waitForFinished(5000));
        QCOMPARE(third->exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSecondCopy)
#include "tst_secondcopy.moc"
