#include "processprobes.h"
#include "systemlog.h"
#include "uploadconsole.h"
#include "uploadrunner.h"
#include "uploadstream.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace {

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// What the process may grow by while a child floods the console. The sanitizer's
// allocator holds freed blocks back for a while, so it is granted its quarantine too.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 floodGrowthLimit = 512LL << 20;
#else
constexpr qint64 floodGrowthLimit = 200LL << 20;
#endif

} // namespace

// The upload's output, from a real child through the runner's thread into a real
// QPlainTextEdit.
class TestUploadConsole : public QObject
{
    Q_OBJECT

private:
    QPlainTextEdit *m_view = nullptr;
    UploadRunner *m_runner = nullptr;
    QTemporaryDir *m_gates = nullptr;

    QString text() const { return m_view->toPlainText(); }

    // Starts the scripted child; its gates are files in a fresh directory.
    int run(const QStringList &steps)
    {
        return m_runner->start(QStringLiteral(UPLOADCHILD), QDir::tempPath(),
                               QStringList{QStringLiteral("--gates=") + m_gates->path()} + steps);
    }
    void openGate(int number)
    {
        QFile gate(m_gates->filePath(QString::number(number)));
        QVERIFY(gate.open(QIODevice::WriteOnly));
    }

private slots:
    void init()
    {
        m_view = new QPlainTextEdit;
        m_view->setReadOnly(true);
        m_view->resize(400, 200);
        m_view->show();
        m_runner = new UploadRunner;
        auto *console = new UploadConsole(m_view, m_runner);
        connect(m_runner, &UploadRunner::textRead, console,
                [console](int, const QString &text) { console->append(text); });
        m_gates = new QTemporaryDir;
    }
    void cleanup()
    {
        delete m_runner;
        delete m_view;
        delete m_gates;
    }

    // Each stage is what the console holds before the next gate opens: the child's
    // writes on either side of a gate are sure to arrive as separate chunks.
    void showsOutputExactly_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("stages");

        QTest::newRow("stdout and stderr in write order")
            << QStringList{"out:one\\n", "err:two\\n", "out:three\\n", "err:four\\n"}
            << QStringList{"one\ntwo\nthree\nfour\n"};
        QTest::newRow("line split across two writes")
            << QStringList{"out:avrdude: Dev", "gate", "out:ice signature\\n"}
            << QStringList{"avrdude: Dev", "avrdude: Device signature\n"};
        QTest::newRow("two-byte character split")
            << QStringList{"out:caf\\xc3", "gate", "out:\\xa9 ok\\n"}
            << QStringList{"caf", QString::fromUtf8("caf\xc3\xa9 ok\n")};
        QTest::newRow("four-byte character split")
            << QStringList{"out:a\\xf0\\x9f", "gate", "out:\\x98\\x80b\\n"}
            << QStringList{"a", QString::fromUtf8("a\xf0\x9f\x98\x80"
                                                  "b\n")};
        QTest::newRow("invalid bytes") << QStringList{"out:a\\xffb\\xc3(c\\n", "err:\\x80\\n"}
                                       << QStringList{QStringLiteral("a\uFFFDb\uFFFD(c\n\uFFFD\n")};
        QTest::newRow("broken character, then a line break in the next write")
            << QStringList{"out:a\\xe2\\x82", "gate", "out:\\nb\\n"}
            << QStringList{"a", QString::fromUtf8("a\xe2\x82\nb\n")};
        QTest::newRow("character cut off by the end")
            << QStringList{"out:end\\xe2\\x82"} << QStringList{QString::fromUtf8("end\xe2\x82")};
        QTest::newRow("CR LF split across two writes")
            << QStringList{"out:a\\r", "gate", "out:\\nb\\n"} << QStringList{"a", "a\nb\n"};
        QTest::newRow("NUL and other C0 controls; tab and line breaks kept")
            << QStringList{"out:a\\x00b\\x07c\\x1b[0m\\x09d\\x0c\\x0be\\r\\n"}
            << QStringList{QStringLiteral("a\uFFFDb\uFFFDc\uFFFD[0m\td\uFFFD\uFFFDe\n")};
        QTest::newRow("bidi embeddings, overrides and isolates")
            << QStringList{"out:\\xe2\\x80\\xaaa\\xe2\\x80\\xacb\\xe2\\x80\\xaeevil\\n",
                           "err:\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\n"}
            << QStringList{QStringLiteral("\uFFFDa\uFFFDb\uFFFDevil\n\uFFFDx\uFFFD\n")};
        // A line or paragraph separator or NEL would show as a line break: a file name
        // could forge avrdude's "verified" line.
        QTest::newRow("line-forging characters")
            << QStringList{"out:a\\xe2\\x80\\xa8"
                           "avrdude done\\xe2\\x80\\xa9"
                           "b\\xc2\\x85"
                           "c\\n"}
            << QStringList{QStringLiteral("a\uFFFDavrdude done\uFFFDb\uFFFDc\n")};
        QTest::newRow("DEL and default-ignorables, as in device strings")
            << QStringList{"out:"
                           "\\x7f\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\x8b\\xef\\xbb\\xbf\\xcd"
                           "\\x8f"
                           "\\xef\\xb8\\x8f\\xf3\\xa0\\x84\\x80!\\n"}
            << QStringList{QStringLiteral("\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD!\n")};
        QTest::newRow("other characters exactly as written")
            << QStringList{"out:\\xd8\\xb9\\xe2\\xa0\\x80\\xc3\\xa9\\xf0\\x9f\\x98\\x80\\n"}
            << QStringList{QStringLiteral("\u0639\u2800\u00E9\U0001F600\n")};
        QTest::newRow("hash marks one at a time")
            << QStringList{"out:Writing | ", "lines:#:5:0", "out: | 100%\\n"}
            << QStringList{"Writing | #0\n#1\n#2\n#3\n#4\n | 100%\n"};
    }
    void showsOutputExactly()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, stages);
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const int upload = run(steps);
        for (int stage = 0; stage < stages.size(); ++stage) {
            QTRY_COMPARE_WITH_TIMEOUT(text(), stages[stage], 10000);
            if (stage + 1 < stages.size())
                openGate(stage + 1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(text(), stages.constLast());
        QVERIFY(!m_runner->isRunning(upload));
        QScrollBar *bar = m_view->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
    }

    // More than one chunk's worth, written just before the child exits: what QProcess
    // still holds at the exit is shown too, whole and in order.
    void showsEverythingBeforeTheEnd()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const int bytes = 5 * int(UploadStream::maximumChunkBytes) + 17;
        run({QStringLiteral("bulk:%1").arg(bytes), QStringLiteral("out:done\\n")});
        QVERIFY(finished.wait(30000));
        const QString shown = text();
        QCOMPARE(shown.size(), bytes + 5);
        QVERIFY(shown.endsWith(QStringLiteral("done\n")));
        QString expected;
        for (int n = 0; n < 1024; ++n)
            expected += QStringLiteral("%1\n").arg(n, -63);
        while (expected.size() < bytes)
            expected += expected;
        expected.truncate(bytes);
        QVERIFY(shown.startsWith(expected));

        // The end is in view: the bottom of the viewport shows the last lines.
        QScrollBar *bar = m_view->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        const QPoint bottom(2, m_view->viewport()->height() - 4);
        QVERIFY(m_view->cursorForPosition(bottom).position() >=
                m_view->document()->characterCount() - 3 * 64);
    }

    void secondUploadFollowsFirst()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        run({"out:first\\n"});
        QVERIFY(finished.wait(10000));
        run({"out:second\\n"});
        QVERIFY(finished.wait(10000));
        QCOMPARE(text(), QStringLiteral("first\nsecond\n"));
    }

    // Both children write at the same time; each one's lines arrive whole and in order.
    void twoAtOnceBothComplete()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        run({"out:Astart\\n", "gate", "lines:A:300:1"});
        run({"out:Bstart\\n", "gate", "lines:B:300:1"});
        QTRY_VERIFY_WITH_TIMEOUT(text().contains("Astart") && text().contains("Bstart"), 10000);
        openGate(1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);

        QStringList a{"Astart"}, b{"Bstart"};
        for (int n = 0; n < 300; ++n) {
            a << QStringLiteral("A%1").arg(n);
            b << QStringLiteral("B%1").arg(n);
        }
        const QStringList lines = text().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), a.size() + b.size());
        QCOMPARE(lines.filter(QRegularExpression("^A")), a);
        QCOMPARE(lines.filter(QRegularExpression("^B")), b);
        QVERIFY(text().endsWith('\n'));
    }

    // A closed pipe is not waited on again and again.
    void idleAfterTheEnd()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const int upload = run({"out:bye\\n"});
        QVERIFY(finished.wait(10000));
        QVERIFY(!m_runner->isRunning(upload));
        const double before = processCpuSeconds();
        QTest::qWait(1000);
        const double spent = processCpuSeconds() - before;
        QVERIFY2(spent < 0.3, qPrintable(QStringLiteral("%1 s of CPU while idle").arg(spent)));
        QCOMPARE(text(), QStringLiteral("bye\n"));
    }

    // Quitting with a child still running ends it rather than leaving it behind.
    void destroyingTheRunnerEndsItsChildren()
    {
        run({"pid", "hang"});
        QTRY_VERIFY_WITH_TIMEOUT(text().endsWith('\n'), 10000);
        const pid_t pid = text().mid(4).trimmed().toInt();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid, 0), 0);
        delete m_runner;
        m_runner = nullptr;
        QCOMPARE(::kill(pid, 0), -1); // gone and reaped, not a zombie
        QCOMPARE(errno, ESRCH);
    }

    // What a stopped child still writes is shown, and only then is the upload over.
    void stopLetsTheLastWordsThrough()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const int upload = run({"pid", "onterm:stopped by request\\n", "hang"});
        QTRY_VERIFY_WITH_TIMEOUT(text().endsWith('\n'), 10000);
        m_runner->stop(upload);
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.constFirst().constFirst().toInt(), upload);
        QVERIFY(!m_runner->isRunning(upload));
        QVERIFY2(text().endsWith(QLatin1String("\nstopped by request\n")), qPrintable(text()));
    }

    // A child deaf to SIGTERM is killed once its grace has passed, not before.
    void stopKillsAChildThatIgnoresIt()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const int upload = run({"ignoreterm", "pid", "hang"});
        QTRY_VERIFY_WITH_TIMEOUT(text().endsWith('\n'), 10000);
        const pid_t pid = text().mid(4).trimmed().toInt();
        QElapsedTimer sinceStop;
        sinceStop.start();
        m_runner->stop(upload);
        QVERIFY(finished.wait(UploadStream::killAfterMs + 10000));
        QVERIFY2(sinceStop.elapsed() >= UploadStream::killAfterMs - 100,
                 qPrintable(QString::number(sinceStop.elapsed())));
        QCOMPARE(::kill(pid, 0), -1);
    }

    void stoppingOneLeavesTheOthers()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const int first = run({"out:A pid ", "pid", "hang"});
        // One after the other: the two children's writes would interleave in the console.
        QTRY_COMPARE_WITH_TIMEOUT(text().count('\n'), 1, 10000);
        const int second = run({"out:B pid ", "pid", "hang"});
        QTRY_COMPARE_WITH_TIMEOUT(text().count('\n'), 2, 10000);
        static const QRegularExpression pidOfB(QStringLiteral("B pid pid=(\\d+)"));
        const pid_t b = pidOfB.match(text()).captured(1).toInt();
        QVERIFY(b > 0);
        m_runner->stop(first);
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.constFirst().constFirst().toInt(), first);
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        QVERIFY(m_runner->isRunning(second));
        QCOMPARE(::kill(b, 0), 0);
    }

    // A child that writes far faster than the window can draw is slowed by its pipe,
    // not buffered in memory; its lines arrive whole and in order, and Stop ends the
    // output at once instead of leaving a backlog to pour in.
    void floodIsBoundedAndStopsAtOnce()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const qint64 before = residentBytes();
        const int upload = run({"flood"});
        QElapsedTimer clock;
        clock.start();
        qint64 growth = 0;
        while (clock.elapsed() < 3000 && growth <= floodGrowthLimit) {
            QTest::qWait(20);
            growth = qMax(growth, residentBytes() - before);
        }
        m_runner->stop(upload);
        clock.restart();
        QVERIFY2(growth <= floodGrowthLimit,
                 qPrintable(QStringLiteral("grew by %1 MiB").arg(growth >> 20)));
        QVERIFY(finished.wait(30000));
        QVERIFY2(
            clock.elapsed() < 2000,
            qPrintable(QStringLiteral("output went on %1 ms after Stop").arg(clock.elapsed())));
        const QString shown = text();
        QTest::qWait(200);
        QCOMPARE(text().size(), shown.size());

        // Every line after the first whole one continues the count: none lost, none
        // out of order. The first may be the end of a line cut off when older output
        // was dropped; the last may be cut off by the end.
        QStringList lines = shown.split(QLatin1Char('\n'));
        lines.removeLast();
        QVERIFY2(lines.size() > 1000, qPrintable(QString::number(lines.size())));
        static const QRegularExpression flood(QStringLiteral("^(\\d{12}) flood \\.{44}$"));
        qsizetype first = 0;
        while (first < lines.size() && !flood.match(lines.at(first)).hasMatch())
            ++first;
        QVERIFY(first < 3);
        qint64 expected = flood.match(lines.at(first)).captured(1).toLongLong();
        for (qsizetype i = first; i < lines.size(); ++i, ++expected) {
            const QRegularExpressionMatch match = flood.match(lines.at(i));
            if (!match.hasMatch() || match.captured(1).toLongLong() != expected)
                QFAIL(qPrintable(QStringLiteral("line %1: %2").arg(i).arg(lines.at(i).left(80))));
        }
    }

    // The upload ends with its child, even while something the child left behind still
    // holds the pipe and writes into it; that one is not read any further.
    void endsWithTheChildNotItsHeir()
    {
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        run({"out:start\\n", "heir"});
        QVERIFY(finished.wait(10000));
        static const QRegularExpression heirLine(QStringLiteral("\nheir=(\\d+)\n"));
        const pid_t heir = heirLine.match(text()).captured(1).toInt();
        QVERIFY2(heir > 0, qPrintable(text().left(200)));
        QVERIFY(text().startsWith(QLatin1String("start\n")));
        // The pipe is closed: its next write ends it.
        const auto alive = [heir] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(heir));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            const QByteArray line = stat.readAll();
            return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
        };
        QTRY_VERIFY_WITH_TIMEOUT(!alive(), 10000);
    }

    // Past its bound the console drops its oldest text, says so once at the top, and
    // keeps the newest exactly as it came; short of the bound it keeps everything.
    void keepsTheNewestPastItsBound_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("lines") << QStringLiteral("avrdude: Writing | ################ | %1\n");
        QTest::newRow("CR LF lines") << QStringLiteral("line %1\r\n");
        QTest::newRow("one endless line") << QStringLiteral("%1 and no line break ");
    }
    // An endless line is shown in pieces, so that no one paragraph grows without end.
    void keepsTheNewestPastItsBound()
    {
        QFETCH(QString, line);
        const bool endless = !line.contains(QLatin1Char('\n'));
        constexpr qsizetype bound = 64 * 1024;
        UploadConsole console(m_view, nullptr, bound);
        QString written;
        for (int n = 0; written.size() < 10 * bound; ++n) {
            QString chunk;
            for (int i = 0; i < 37; ++i)
                chunk += line.arg(37 * n + i);
            console.append(chunk);
            written += chunk.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            if (written.size() < bound / 2)
                QCOMPARE(endless ? text().remove(QLatin1Char('\n')) : text(), written);
        }
        const QString notice = console.droppedNotice() + QLatin1Char('\n');
        const QString shown = text();
        QVERIFY2(shown.startsWith(notice), qPrintable(shown.left(200)));
        QCOMPARE(shown.count(console.droppedNotice()), 1);
        const QString kept = shown.mid(notice.size());
        QVERIFY2(kept.size() <= bound && kept.size() >= bound / 2,
                 qPrintable(QString::number(kept.size())));
        if (endless) {
            for (const QString &piece : kept.split(QLatin1Char('\n')))
                QVERIFY(piece.size() <= UploadConsole::maximumLineCharacters);
            QVERIFY(written.endsWith(QString(kept).remove(QLatin1Char('\n'))));
        } else {
            QVERIFY(written.endsWith(kept));
            QCOMPARE(written.at(written.size() - kept.size() - 1), QLatin1Char('\n'));
        }
        QScrollBar *bar = m_view->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
    }

    // QProcess refuses some starts before it forks (here: no program at all) from inside
    // its start(). The caller still learns the upload's number first, and the failure
    // is told once, like any other, and not in the console.
    void startRefusedAtOnceIsToldOnce()
    {
        QSignalSpy failed(m_runner, &UploadRunner::startFailed);
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        const int upload = m_runner->start(QString(), QDir::tempPath(), {});
        QCOMPARE(failed.size(), 0);
        QCOMPARE(finished.size(), 0);
        QVERIFY(m_runner->isRunning(upload));
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.constFirst().constFirst().toInt(), upload);
        QVERIFY(!m_runner->isRunning(upload));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.constFirst().at(0).toInt(), upload);
        QVERIFY(!failed.constFirst().at(1).toString().isEmpty());
        QCOMPARE(text(), QString());

        // Nothing of the refused start is left in the way of the next upload.
        run({"out:next\\n"});
        QVERIFY(finished.wait(10000));
        QCOMPARE(text(), QStringLiteral("next\n"));
        QCOMPARE(finished.size(), 2);
        QCOMPARE(failed.size(), 1);
    }

    // Nothing of the upload thread exists before the first upload: a start-up that
    // made the runner has started no thread.
    void threadStartsWithTheFirstUpload()
    {
        const QThread *thread = m_runner->findChild<QThread *>();
        QVERIFY(thread);
        QVERIFY(!thread->isRunning());
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        run({"out:one\\n"});
        QVERIFY(thread->isRunning());
        QCOMPARE(m_runner->backgroundThread(), thread);
        QVERIFY(finished.wait(10000));
        QCOMPARE(text(), QStringLiteral("one\n"));
    }

    // avrdude keeps a bootloader's timeouts, so it runs at the application's own
    // priority, whatever that is; only the reading of its output is in the background,
    // counted from where the runner was made, however late its thread starts.
    // Last: it leaves this thread's nice raised where it cannot be lowered again.
    void childRunsAtTheApplicationsPriority()
    {
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, 0);
        QCOMPARE(errno, 0);
        // Counted from where the test was started, as builders often run at nice 10.
        const int background = std::min(own + UploadRunner::backgroundNiceStep, 19);
        if (own + 3 >= background)
            QSKIP("this test already runs at a low priority");
        // Neither the start's nor the upload thread's, as `nice -n 3 dereriv` gives.
        // Linux keeps it per thread: only this (the main) thread's changes.
        QCOMPARE(::setpriority(PRIO_PROCESS, id_t(::gettid()), own + 3), 0);
        QSignalSpy finished(m_runner, &UploadRunner::finished);
        run({"nice"});
        QVERIFY(finished.wait(10000));
        QCOMPARE(text(), QStringLiteral("nice=%1\n").arg(own + 3));
        QCOMPARE(niceOfThreadNamed("bgQueue"), background);
        ::setpriority(PRIO_PROCESS, id_t(::gettid()), own); // allowed only with privileges
    }
};

QTEST_MAIN(TestUploadConsole)
#include "tst_uploadconsole.moc"
