#include "noticewithdrawals.h"
#include "notificationdaemon.h"
#include "portnotifier.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace {

// The longest the main thread's event loop went without running a 5 ms timer.
class LoopGapMeter
{
public:
    LoopGapMeter()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_sinceTick.restart()); });
        m_sinceTick.start();
        m_timer.start();
    }
    qint64 longestMs() const { return std::max(m_longest, m_sinceTick.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

QString bodyOf(const QVariantList &notify)
{
    return notify.value(4).toString();
}

} // namespace

// A notification service that owns its name but answers nothing (dbusmock's daemon
// stopped with SIGSTOP), on a private session bus.
class TestPortNoticesSilent : public QObject
{
    Q_OBJECT

private:
    NotificationDaemon m_daemon;

private slots:
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("."))); }
    void cleanup() { m_daemon.kill(); }

    void postingNeverWaitsAndCallsStayBounded_data()
    {
        QTest::addColumn<bool>("answeredBefore");
        QTest::newRow("silent from the start") << false;
        QTest::newRow("silent after one answer") << true;
    }
    void postingNeverWaitsAndCallsStayBounded()
    {
        QFETCH(bool, answeredBefore);
        QVERIFY(m_daemon.start());
        PortNotifier notifier(QString{});
        int expectedSeen = 0;
        if (answeredBefore) {
            notifier.post(QStringLiteral("Title"), QStringLiteral("first"));
            QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
            expectedSeen = 1;
        }

        m_daemon.stop();
        constexpr int posted = 400;
        {
            LoopGapMeter meter;
            for (int i = 0; i < posted; ++i) {
                notifier.post(QStringLiteral("Title"), QStringLiteral("notice %1").arg(i));
                if (i % 20 == 19)
                    QTest::qWait(10);
            }
            QTest::qWait(200);
            QVERIFY2(meter.longestMs() <= 200, qPrintable(QString::number(meter.longestMs())));
        }

        // Within the five seconds a call is given: the service comes back and answers
        // what was out and then what waited, and no more than that.
        m_daemon.resume();
        const int bound = expectedSeen + PortNotifier::maxInFlight + PortNotifier::maxWaiting;
        QTRY_VERIFY(m_daemon.calls(QStringLiteral("Notify")).size() >= PortNotifier::maxWaiting);
        QTest::qWait(1000); // anything more would arrive now
        const QList<QVariantList> notifies = m_daemon.calls(QStringLiteral("Notify"));
        QVERIFY2(notifies.size() <= bound, qPrintable(QString::number(notifies.size())));
        // What gave way was the oldest news, not the newest.
        QCOMPARE(bodyOf(notifies.constLast()), QStringLiteral("notice %1").arg(posted - 1));
    }

    // What the application does as it quits: all that is still shown is withdrawn at
    // once, with one wait for all of it, however silent the service.
    void endingWithdrawalsWaitsOnceForAll()
    {
        QTest::qWait(3500); // the earlier tests' withdrawals are over
        QVERIFY(m_daemon.start());
        NoticeWithdrawals withdrawals;
        PortNotifier notifier(QString{}, &withdrawals);
        constexpr int shown = 8;
        for (int i = 0; i < shown; ++i)
            notifier.post(QStringLiteral("Title"), QStringLiteral("notice %1").arg(i));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), shown);
        QTest::qWait(300); // the service's answers with the ids are in

        m_daemon.stop();
        QElapsedTimer ending;
        ending.start();
        withdrawals.end();
        const qint64 tookMs = ending.elapsed();
        QVERIFY2(tookMs <= NoticeWithdrawals::endWaitMs + 50, qPrintable(QString::number(tookMs)));

        // Every withdrawal had left the process by then, though nothing answered it.
        m_daemon.resume();
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("CloseNotification")).size(), shown);
        QList<uint> ids;
        for (const QVariantList &close : m_daemon.calls(QStringLiteral("CloseNotification")))
            ids << close.value(0).toUInt();
        std::sort(ids.begin(), ids.end());
        for (int i = 0; i < shown; ++i)
            QCOMPARE(ids.at(i), uint(i + 1));
    }
};

QTEST_GUILESS_MAIN(TestPortNoticesSilent)
#include "tst_portnotices_silent.moc"
