#include "apppaths.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "mainwindow.h"
#include "notificationdaemon.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "systemlog.h"
#include "translations.h"
#include "ui_mainwindow.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

// Runs on a private session bus of its own (dbus-run-session with session.conf), on
// which nothing is activatable.
class TestPortNotices : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SerialPortManager> m_ports;
    std::unique_ptr<DerErerivController> m_controller;
    NotificationDaemon m_daemon;
    QStringList m_log;
    LogSink m_previous;

    // Ports that stand for what the port list would hand over; no device behind them.
    static std::vector<std::unique_ptr<SerialPort>> makePorts(const QStringList &names)
    {
        std::vector<std::unique_ptr<SerialPort>> ports;
        for (const QString &name : names)
            ports.push_back(std::make_unique<SerialPort>(name, QStringLiteral("/dev/") + name));
        return ports;
    }
    static QList<SerialPort *> raw(const std::vector<std::unique_ptr<SerialPort>> &ports)
    {
        QList<SerialPort *> list;
        for (const auto &port : ports)
            list << port.get();
        return list;
    }

    void post(bool connected, const QList<SerialPort *> &ports)
    {
        if (connected)
            m_controller->serialPortsWereConnected(ports);
        else
            m_controller->serialPortsWereDisconnected(ports);
    }

    // Lets the replies and anything sent late arrive before we count.
    static void settle() { QTest::qWait(300); }

private slots:
    void initTestCase()
    {
        m_ports = std::make_unique<SerialPortManager>();
        m_previous = setLogSink([this](const QString &line) { m_log << line; });
        m_controller = std::make_unique<DerErerivController>(
            AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_ports.get());
    }
    void cleanupTestCase()
    {
        m_controller.reset();
        setLogSink(m_previous);
    }
    void init()
    {
        m_log.clear();
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    }
    void cleanup() { m_daemon.kill(); }

    // Runs first, while the process has not yet seen a notification service.
    void withoutServiceNothingIsSentAndLaterServiceIsUsed()
    {
        const auto ports = makePorts({QStringLiteral("ttyACM0"), QStringLiteral("ttyUSB0")});
        post(true, raw(ports));
        post(false, raw(ports));
        settle();
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));

        // Nothing was kept back to be sent once a service shows up...
        QVERIFY(m_daemon.start());
        settle();
        QCOMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 0);

        // ...but the service that appeared is used from then on.
        post(true, raw(ports).mid(0, 1));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.calls(QStringLiteral("CloseNotification")).size(), 1,
                                  8000);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

    void oneNotificationPerPortInOrderThenWithdrawn_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("bodyFormat");

        const QString connectedTitle = QStringLiteral("Serial Port Connected");
        const QString connectedBody =
            QStringLiteral("Serial Port %1 was connected to this computer.");
        const QString disconnectedTitle = QStringLiteral("Serial Port Disconnected");
        const QString disconnectedBody =
            QStringLiteral("Serial Port %1 was disconnected from this computer.");
        QTest::newRow("one connected")
            << true << QStringList{"ttyACM0"} << connectedTitle << connectedBody;
        QTest::newRow("three connected, in list order")
            << true << QStringList{"ttyUSB1", "ttyACM0", "ttyUSB0"} << connectedTitle
            << connectedBody;
        QTest::newRow("none connected") << true << QStringList{} << connectedTitle << connectedBody;
        QTest::newRow("one disconnected")
            << false << QStringList{"ttyACM0"} << disconnectedTitle << disconnectedBody;
        QTest::newRow("three disconnected, in list order")
            << false << QStringList{"ttyS4", "ttyACM1", "ttyUSB0"} << disconnectedTitle
            << disconnectedBody;
        QTest::newRow("none disconnected")
            << false << QStringList{} << disconnectedTitle << disconnectedBody;
    }
    void oneNotificationPerPortInOrderThenWithdrawn()
    {
        QFETCH(bool, connected);
        QFETCH(QStringList, names);
        QFETCH(QString, title);
        QFETCH(QString, bodyFormat);
        QVERIFY(m_daemon.start());

        const auto ports = makePorts(names);
        QElapsedTimer sincePost;
        sincePost.start();
        post(connected, raw(ports));

        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), names.size());
        const QList<QVariantList> notifies = m_daemon.calls(QStringLiteral("Notify"));
        const QVariantMap hints{{QStringLiteral("suppress-sound"), true},
                                {QStringLiteral("desktop-entry"), QStringLiteral("dereriv")}};
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QVariantList &args = notifies.at(i);
            QCOMPARE(args.size(), 8);
            QCOMPARE(args.at(0).toString(), QStringLiteral("Dereriv"));
            QCOMPARE(args.at(1).toUInt(), 0u);
            const QString icon = args.at(2).toString();
            QVERIFY2(icon == QLatin1String("dereriv") ||
                         (icon.startsWith(QLatin1String("file:///")) &&
                          QFileInfo::exists(QUrl(icon).toLocalFile())),
                     qPrintable(icon));
            QCOMPARE(args.at(3).toString(), title);
            QCOMPARE(args.at(4).toString(), bodyFormat.arg(names.at(i)));
            QCOMPARE(args.at(5).toStringList(), QStringList());
            QCOMPARE(args.at(6).toMap(), hints);
            // The service ends it itself too, should our withdrawal never come.
            QCOMPARE(args.at(7).toInt(), 3000);
        }

        // Each withdrawn with the id the service gave it, no earlier than three seconds
        // after delivery (checked loosely, against the moment of posting).
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.calls(QStringLiteral("CloseNotification")).size(),
                                  names.size(), 8000);
        if (!names.isEmpty())
            QVERIFY2(sincePost.elapsed() >= 2500, qPrintable(QString::number(sincePost.elapsed())));
        settle();
        const QList<QVariantList> closes = m_daemon.calls(QStringLiteral("CloseNotification"));
        QCOMPARE(closes.size(), names.size());
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(closes.at(i).value(0).toUInt(), uint(i + 1));
        QCOMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), names.size());
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

    void serviceThatDiesIsNoError()
    {
        const auto ports = makePorts({QStringLiteral("ttyACM0")});
        QVERIFY(m_daemon.start());
        post(true, raw(ports));
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.calls(QStringLiteral("CloseNotification")).size(), 1,
                                  8000);

        // Gone before the notifier has heard of it: this call fails.
        m_daemon.kill(false);
        post(false, raw(ports));
        // Gone and known to be gone: asked anew, nothing is sent.
        QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.Notifications")));
        post(false, raw(ports));
        settle();
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));

        // Back again: used again, and withdrawn again.
        QVERIFY(m_daemon.start());
        post(true, raw(ports));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.calls(QStringLiteral("CloseNotification")).size(), 1,
                                  8000);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

    // A port's name is the one text in a notice that the system does not choose.
    void bodyEscapedOnlyForServerReadingMarkup_data()
    {
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<QString>("connectedBody");
        QTest::addColumn<QString>("disconnectedBody");
        QTest::newRow("body-markup announced")
            << QString() // the template's own list, which has body-markup
            << QStringLiteral("Serial Port tty&lt;b&gt;&amp;x was connected to this computer.")
            << QStringLiteral(
                   "Serial Port tty&lt;b&gt;&amp;x was disconnected from this computer.");
        QTest::newRow("plain bodies only")
            << QStringLiteral("body icon-static")
            << QStringLiteral("Serial Port tty<b>&x was connected to this computer.")
            << QStringLiteral("Serial Port tty<b>&x was disconnected from this computer.");
    }
    void bodyEscapedOnlyForServerReadingMarkup()
    {
        QFETCH(QString, capabilities);
        QFETCH(QString, connectedBody);
        QFETCH(QString, disconnectedBody);
        QVERIFY(m_daemon.start(capabilities));

        const auto ports = makePorts({QStringLiteral("tty<b>&x")});
        post(true, raw(ports));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
        post(false, raw(ports));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 2);

        const QList<QVariantList> notifies = m_daemon.calls(QStringLiteral("Notify"));
        QCOMPARE(notifies.at(0).at(3).toString(), QStringLiteral("Serial Port Connected"));
        QCOMPARE(notifies.at(0).at(4).toString(), connectedBody);
        QCOMPARE(notifies.at(1).at(3).toString(), QStringLiteral("Serial Port Disconnected"));
        QCOMPARE(notifies.at(1).at(4).toString(), disconnectedBody);
        // Asked of this owner once, not once per notice.
        QCOMPARE(m_daemon.calls(QStringLiteral("GetCapabilities")).size(), 1);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

    // The desktop's service restarted between two notices: the next ones go to the new
    // one, formed for what the new one reads.
    void replacedServiceGetsTheNextNotices()
    {
        const auto ports = makePorts({QStringLiteral("tty&0"), QStringLiteral("tty&1")});
        QVERIFY(m_daemon.start()); // reads markup
        post(true, raw(ports).mid(0, 1));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
        QCOMPARE(m_daemon.calls(QStringLiteral("Notify")).constFirst().at(4).toString(),
                 QStringLiteral("Serial Port tty&amp;0 was connected to this computer."));

        m_daemon.kill();
        QVERIFY(m_daemon.start(QStringLiteral("body")));
        post(true, raw(ports));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 2);
        const QList<QVariantList> notifies = m_daemon.calls(QStringLiteral("Notify"));
        QCOMPARE(notifies.at(0).at(4).toString(),
                 QStringLiteral("Serial Port tty&0 was connected to this computer."));
        QCOMPARE(notifies.at(1).at(4).toString(),
                 QStringLiteral("Serial Port tty&1 was connected to this computer."));
        // The new owner itself was asked: the notifier did not take the well-known name,
        // which both owners answer to, for the owner (a reply's sender, on which that
        // would rest, is empty with some Qt versions).
        QCOMPARE(m_daemon.calls(QStringLiteral("GetCapabilities")).size(), 1);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }

    // Next to last: the translators stay installed.
    void germanLocale()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QVERIFY(installTranslations(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX))));
        QVERIFY(m_daemon.start());

        const auto ports = makePorts({QStringLiteral("ttyACM0"), QStringLiteral("ttyUSB3")});
        m_controller->serialPortsWereConnected(raw(ports).mid(0, 1));
        m_controller->serialPortsWereDisconnected(raw(ports).mid(1, 1));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 2);
        const QList<QVariantList> notifies = m_daemon.calls(QStringLiteral("Notify"));
        QCOMPARE(notifies.at(0).at(3).toString(), QStringLiteral("Serieller Anschluss verbunden"));
        QCOMPARE(
            notifies.at(0).at(4).toString(),
            QStringLiteral("Der serielle Anschluss ttyACM0 wurde mit diesem Computer verbunden."));
        QCOMPARE(notifies.at(1).at(3).toString(), QStringLiteral("Serieller Anschluss getrennt"));
        QCOMPARE(
            notifies.at(1).at(4).toString(),
            QStringLiteral("Der serielle Anschluss ttyUSB3 wurde von diesem Computer getrennt."));

        // The window's own labels come from the same table.
        MainWindow window;
        QCOMPARE(window.ui()->portLabel->text(), QStringLiteral("Serieller &Anschluss:"));
        QCOMPARE(window.ui()->openCloseButton->text(),
                 QStringLiteral("Anschluss ö&ffnen/schließen"));
        QCOMPARE(window.ui()->portComboBox->placeholderText(),
                 QStringLiteral("Kein Anschluss gewählt"));
    }

    // Last of all: it ends the application's event loop.
    void quitWithdrawsWhatIsShowing()
    {
        QTest::qWait(3500); // the earlier tests' withdrawals are over
        QVERIFY(m_daemon.start());
        // The application as it is made, whose shell ends the withdrawals at quit.
        AppShell shell(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), m_ports.get());
        m_log.clear(); // "awaking from nib"
        const auto ports = makePorts({QStringLiteral("ttyACM0")});
        shell.controller()->serialPortsWereConnected(raw(ports));
        QTRY_COMPARE(m_daemon.calls(QStringLiteral("Notify")).size(), 1);
        settle(); // the service's answer with the id is in

        // No event is handled after the loop has ended, so a withdrawal seen here was
        // made while quitting, well before its three seconds.
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
        const QList<QVariantList> closes = m_daemon.calls(QStringLiteral("CloseNotification"));
        QCOMPARE(closes.size(), 1);
        QCOMPARE(closes.first().value(0).toUInt(), 1u);
        QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join('\n')));
    }
};

QTEST_MAIN(TestPortNotices)
#include "tst_portnotices.moc"
