// When our notices are taken off again, and which: python3-dbusmock's notification
// daemon on a private session bus of the test's own, with nothing activatable on it.
#include "noticewithdrawals.h"
#include "notificationdaemon.h"
#include "portnotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QTest>

namespace {

const QString notify = QStringLiteral("Notify");
const QString closeNotification = QStringLiteral("CloseNotification");

// The daemon says it has closed the notice, as it does when the user dismisses it.
bool closeFromTheServerSide(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    call << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("NotificationClosed")
         << QStringLiteral("uu") << QVariantList{id, 2u};
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}

QList<uint> closedIds(const NotificationDaemon &daemon)
{
    QList<uint> ids;
    for (const QVariantList &call : daemon.calls(closeNotification))
        ids << call.value(0).toUInt();
    return ids;
}

} // namespace

class TestNoticeWithdrawals : public QObject
{
    Q_OBJECT

private:
    NotificationDaemon m_daemon;

private slots:
    void init() { QVERIFY(m_daemon.start()); }
    void cleanup() { m_daemon.kill(); }

    // Three seconds after the service's answer: not so soon that it is not read, not
    // so late that notices pile up.
    void withdrawnAfterThreeSeconds()
    {
        PortNotifier notifier{QString()};
        notifier.post(QStringLiteral("Serial port connected"), QStringLiteral("ttyACM0"));
        QTRY_COMPARE(m_daemon.calls(notify).size(), 1);
        QElapsedTimer shown;
        shown.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.calls(closeNotification).size(), 1, 8000);
        const qint64 after = shown.elapsed();
        QVERIFY2(after >= 2500 && after <= 4000, qPrintable(QString::number(after)));
    }

    // A notice the service has closed is forgotten: neither its timer nor the end
    // closes it again; the one still shown is withdrawn.
    void closedByTheServiceNotWithdrawn_data()
    {
        QTest::addColumn<bool>("atEnd");
        QTest::newRow("on its timer") << false;
        QTest::newRow("at the end") << true;
    }
    void closedByTheServiceNotWithdrawn()
    {
        QFETCH(bool, atEnd);
        NoticeWithdrawals withdrawals;
        PortNotifier notifier(QString(), &withdrawals);
        notifier.post(QStringLiteral("Serial port connected"), QStringLiteral("ttyACM0"));
        notifier.post(QStringLiteral("Serial port connected"), QStringLiteral("ttyUSB0"));
        QTRY_COMPARE(m_daemon.calls(notify).size(), 2);
        QTest::qWait(300); // the ids are in
        QVERIFY(closeFromTheServerSide(1));
        QTest::qWait(300); // and the signal
        if (atEnd)
            withdrawals.end();
        else
            QTRY_COMPARE_WITH_TIMEOUT(closedIds(m_daemon), QList<uint>{2}, 8000);
        QTest::qWait(atEnd ? 300 : 1000);
        QCOMPARE(closedIds(m_daemon), QList<uint>{2});
    }
};

QTEST_GUILESS_MAIN(TestNoticeWithdrawals)
#include "tst_noticewithdrawals.moc"
