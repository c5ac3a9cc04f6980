// While a board is written the desktop holds off suspend, shutdown and logout: the real
// avrdude writing simulated boards, python3-dbusmock's logind on a private system bus, a
// mock desktop portal or GNOME session manager on the session bus.

#include "apppaths.h"
#include "dbusmockservice.h"
#include "dererivcontroller.h"
#include "intelhexwriter.h"
#include "serialport.h"
#include "serialportmanager.h"
#include "sessionholds.h"
#include "simulatorprocess.h"
#include "systemlog.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusUnixFileDescriptor>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// The longest endUpload() waits for an upload to leave the controller's list, in milliseconds.
constexpr int uploadTimeoutMs = 120000;
// The mock portal returns this path from Inhibit, and the tests look for Close calls on the same
// path, so both must use this one constant.
const QString requestPath = QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/t");

// Read by main() to set up the buses and by init() to pick the tests; both have to agree, so the
// setting is asked for here alone.
bool noBus()
{
    return qEnvironmentVariableIntValue("DERERIV_TEST_NO_BUS") == 1;
}

// The mock logind's inhibitors: (what, who, why, mode, uid, pid) each.
QList<QStringList> inhibitors(const DbusMockService &logind)
{
    // An error reply or one without arguments gives an empty list, the same as when nothing is
    // held. Callers that expect an empty list therefore first wait for one entry.
    const QDBusMessage reply = logind.call(QStringLiteral("org.freedesktop.login1.Manager"),
                                           QStringLiteral("ListInhibitors"));
    QList<QStringList> result;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return result;
    const auto list = reply.arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        // All six fields have to be read for the next structure to start at the right place,
        // though uid and pid are then left out of the result.
        list.beginStructure();
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        result << QStringList{what, who, why, mode};
    }
    list.endArray();
    return result;
}

// A portal whose Inhibit hands back a request object that can be closed.
bool startPortal(DbusMockService &portal)
{
    // The method can be added only once the service runs, hence the order of the two calls. The
    // last string is Python that the mock executes on each Inhibit: it creates the request object
    // with a Close method and returns its path, the one argument filling both places marked %1.
    return portal.start(QStringLiteral("org.freedesktop.portal.Inhibit")) &&
           portal.addMethod(
               QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"),
               QStringLiteral("sua{sv}"), QStringLiteral("o"),
               QStringLiteral("self.AddObject('%1', 'org.freedesktop.portal.Request', {}, "
                              "[('Close', '', '', '')]); ret = dbus.ObjectPath('%1')")
                   .arg(requestPath));
}

// The controller with the holds following its uploads, as the app wires them.
struct App
{
    App()
    {
        holds.follow(&controller);
        controller.setReceivedDataTextView(&console);
    }
    // Members are built in this order and destroyed in reverse: ports exists before the controller
    // receives its address, and holds outlives the controller it follows.
    SessionHolds holds;
    SerialPortManager ports;
    DerErerivController controller{AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports};
    QPlainTextEdit console;
};

// One simulated board with its port and firmware file, filled in by makeBoard(). The port is a
// pointer because its path is known only after the simulator has started; declared after the
// simulator, it is destroyed first.
struct Board
{
    SimulatorProcess simulator;
    std::unique_ptr<SerialPort> port;
    QString hexPath;
};

} // namespace

// Each test sets up mock services, then boards, then the app, so that the services answer before
// an upload starts and are still there when the app is destroyed. Uploads are started and ended
// through the controller, and the result is read from the mocks: the inhibitors logind lists, and
// the calls the portal or session manager recorded. The program serves two runs, one with a bus
// and one without; init() skips the tests that belong to the other run.
class TestSessionHolds : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // The name becomes both the port's name, which the hold's reason quotes, and the file's name,
    // so two boards need different names. The size decides how long the upload lasts. False means
    // that the file could not be written or the simulator did not start; the port is then not set.
    bool makeBoard(Board &board, const QString &name, int size)
    {
        board.hexPath = m_dir.filePath(name + QStringLiteral(".hex"));
        if (!IntelHexWriter::writeFile(board.hexPath, IntelHexWriter::randomFirmware(size)) ||
            !board.simulator.start())
            return false;
        board.port = std::make_unique<SerialPort>(name, board.simulator.ptyPath());
        return true;
    }

    // Leaves this board selected in the controller, which matters to endUpload() when several
    // uploads run. The path is copied into the chooser, so the chooser does not depend on the
    // board's lifetime.
    static void startUpload(DerErerivController &controller, Board &board)
    {
        controller.setSerialPort(board.port.get());
        controller.setFileChooser([path = board.hexPath](QWidget *) { return path; });
        controller.sendFileButtonAction();
    }

    // Ends the upload in the given way and waits until the controller no longer lists it. Any word
    // other than "Stop" and "unplug", such as "exit", does nothing but wait for avrdude to finish
    // by itself.
    static void endUpload(DerErerivController &controller, Board &board, const QString &how)
    {
        const QString name = board.port->name();
        if (how == QLatin1String("Stop")) {
            // stopUpload() takes no port, so the board is selected first: after two startUpload()
            // calls the second board is the selected one.
            controller.setSerialPort(board.port.get());
            controller.stopUpload();
        } else if (how == QLatin1String("unplug")) {
            // The controller is told of the loss directly; the simulator itself goes on running.
            controller.serialPortsWereDisconnected({board.port.get()});
        }
        QTRY_VERIFY_WITH_TIMEOUT(!controller.runningUploadPorts().contains(name), uploadTimeoutMs);
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void init()
    {
        // Skips when exactly one of the two is true. With a bus, uploadGoesOnWithoutAnyBus gives
        // false != true and is skipped, while another test gives false != false and runs; without
        // a bus it is the other way round.
        if (noBus() != (QString::fromLatin1(QTest::currentTestFunction()) ==
                        QLatin1String("uploadGoesOnWithoutAnyBus")))
            QSKIP("run with the other bus setting");
    }

    // Asked once for both uploads, before the first board is touched; let go as the
    // second one ends, whichever way.
    void heldWhileEitherOfTwoUploadsRuns_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("avrdude's own end") << "exit";
        QTest::newRow("Stop") << "Stop";
        QTest::newRow("unplug") << "unplug";
    }
    void heldWhileEitherOfTwoUploadsRuns()
    {
        QFETCH(QString, how);
        DbusMockService logind(DbusMockService::Bus::System,
                               QStringLiteral("org.freedesktop.login1"),
                               QStringLiteral("/org/freedesktop/login1"));
        QVERIFY(logind.startTemplate(QStringLiteral("logind")));
        DbusMockService portal(DbusMockService::Bus::Session,
                               QStringLiteral("org.freedesktop.portal.Desktop"),
                               QStringLiteral("/org/freedesktop/portal/desktop"));
        QVERIFY(startPortal(portal));
        Board first, second;
        // 500 bytes against 12000, so that the first upload is the shorter one.
        QVERIFY(makeBoard(first, QStringLiteral("ttyACM0"), 500));
        QVERIFY(makeBoard(second, QStringLiteral("ttyACM1"), 12000));

        App app;
        DerErerivController &controller = app.controller;
        QPlainTextEdit &console = app.console;
        startUpload(controller, first);
        startUpload(controller, second);
        // Checked without waiting: both uploads have to be listed by the time startUpload()
        // returns, in the order they were started.
        QCOMPARE(controller.runningUploadPorts(), QStringList({"ttyACM0", "ttyACM1"}));

        QTRY_COMPARE_WITH_TIMEOUT(inhibitors(logind).size(), 1, 10000);
        // Held before avrdude has done more than find the board.
        QVERIFY2(!console.toPlainText().contains(QStringLiteral("erasing chip")),
                 qPrintable(console.toPlainText()));
        // The reason names the first port alone, since the hold is taken for the first upload and
        // the second one joins it without asking again.
        QCOMPARE(
            inhibitors(logind).constFirst(),
            QStringList({"sleep:shutdown", "Dereriv", "Writing firmware to ttyACM0", "block"}));
        const QList<QVariantList> logout = portal.calls(QStringLiteral("Inhibit"));
        QCOMPARE(logout.size(), 1);
        // The flags are compared as a whole, 1 | 4 = 5, so one flag more or less fails the test.
        QCOMPARE(logout.constFirst().value(1).toUInt(), 1u | 4u); // logout and suspend
        const auto options = qdbus_cast<QVariantMap>(logout.constFirst().value(2));
        QCOMPARE(options.value(QStringLiteral("reason")).toString(),
                 QStringLiteral("Writing firmware to ttyACM0"));

        // The second board waits meanwhile (well within avrdude's patience), so that its
        // upload is sure to outlast the first.
        const pid_t secondBoard = pid_t(second.simulator.process().processId());
        ::kill(secondBoard, SIGSTOP);
        // Wakes the simulator also when a check below returns early, since a stopped process would
        // stay stopped. On the normal path it is a second SIGCONT, which does no harm to a running
        // process.
        const auto resume = qScopeGuard([secondBoard] { ::kill(secondBoard, SIGCONT); });
        endUpload(controller, first, how);
        QCOMPARE(controller.runningUploadPorts(), QStringList({"ttyACM1"}));
        QTest::qWait(300); // a descriptor closed too early would be seen by now
        // The two holds are let go in different ways, logind's by closing its descriptor and the
        // portal's by calling Close, so each is checked on its own.
        QCOMPARE(inhibitors(logind).size(), 1);
        QVERIFY(portal.calls(QStringLiteral("Close"), requestPath).isEmpty());
        ::kill(secondBoard, SIGCONT);

        endUpload(controller, second, how);
        QTRY_VERIFY_WITH_TIMEOUT(inhibitors(logind).isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(portal.calls(QStringLiteral("Close"), requestPath).size(), 1,
                                  10000);
        // Counted over the whole test: a hold dropped and taken again between the two uploads
        // would show as a second call.
        QCOMPARE(logind.calls(QStringLiteral("Inhibit")).size(), 1);
        QCOMPARE(portal.calls(QStringLiteral("Inhibit")).size(), 1);
        // After Stop or unplug the first board may not have been written to its end, so the
        // verified line is expected only when avrdude finished by itself.
        if (how == QLatin1String("exit"))
            QVERIFY2(console.toPlainText().contains(
                         QStringLiteral("avrdude: 500 bytes of flash verified")),
                     qPrintable(console.toPlainText()));
    }

    // A termination signal ends the app and its avrdude; nothing it held outlives them.
    void signalLetsGoWithTheApp()
    {
        DbusMockService logind(DbusMockService::Bus::System,
                               QStringLiteral("org.freedesktop.login1"),
                               QStringLiteral("/org/freedesktop/login1"));
        QVERIFY(logind.startTemplate(QStringLiteral("logind")));
        Board board;
        // Large enough for the upload to be still running when the signal is sent.
        QVERIFY(makeBoard(board, QStringLiteral("board"), 20000));
        QProcess app;
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(APPHOST), {board.simulator.ptyPath(), board.hexPath});
        QVERIFY(app.waitForStarted());
        // Waits for a line or for the process to end, so an app that quits early fails at the next
        // check instead of using up the whole timeout.
        QTRY_VERIFY_WITH_TIMEOUT(app.canReadLine() || app.state() == QProcess::NotRunning, 20000);
        const QByteArray line = app.readLine().trimmed();
        QVERIFY2(line.startsWith("avrdude="), line.constData());
        // The hold has to be seen before the signal is sent; otherwise the empty list at the end
        // would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(inhibitors(logind).size(), 1, 10000);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(10000));
        // Exit code 0 means that the app took SIGTERM as a request to quit and ended in its own
        // way.
        QCOMPARE(app.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(inhibitors(logind).isEmpty(), 10000);
    }

    // Without a portal, GNOME's session manager holds the logout.
    void sessionManagerWhereNoPortalIs()
    {
        DbusMockService manager(DbusMockService::Bus::Session,
                                QStringLiteral("org.gnome.SessionManager"),
                                QStringLiteral("/org/gnome/SessionManager"));
        QVERIFY(manager.start(QStringLiteral("org.gnome.SessionManager")));
        // Takes application, window, reason and flags and returns a cookie, here 42, which
        // Uninhibit has to be given back for the hold to end.
        QVERIFY(manager.addMethod(QStringLiteral("org.gnome.SessionManager"),
                                  QStringLiteral("Inhibit"), QStringLiteral("susu"),
                                  QStringLiteral("u"), QStringLiteral("ret = 42")));
        QVERIFY(manager.addMethod(QStringLiteral("org.gnome.SessionManager"),
                                  QStringLiteral("Uninhibit"), QStringLiteral("u"), QString(),
                                  QString()));
        Board board;
        QVERIFY(makeBoard(board, QStringLiteral("ttyUSB0"), 1500));
        App app;
        DerErerivController &controller = app.controller;
        startUpload(controller, board);
        QTRY_COMPARE_WITH_TIMEOUT(manager.calls(QStringLiteral("Inhibit")).size(), 1, 10000);
        const QVariantList inhibit = manager.calls(QStringLiteral("Inhibit")).constFirst();
        QCOMPARE(inhibit.value(0).toString(), QStringLiteral("dereriv"));
        QCOMPARE(inhibit.value(2).toString(), QStringLiteral("Writing firmware to ttyUSB0"));
        QCOMPARE(inhibit.value(3).toUInt(), 1u | 4u);
        // The logout must still be held here, with the upload under way.
        QVERIFY(manager.calls(QStringLiteral("Uninhibit")).isEmpty());
        endUpload(controller, board, QStringLiteral("exit"));
        QTRY_COMPARE_WITH_TIMEOUT(manager.calls(QStringLiteral("Uninhibit")).size(), 1, 10000);
        QCOMPARE(manager.calls(QStringLiteral("Uninhibit")).constFirst().value(0).toUInt(), 42u);
    }

    // No bus at all: a line each in the log, and the board is written as ever.
    void uploadGoesOnWithoutAnyBus()
    {
        QStringList log;
        const LogSink previous = setLogSink([&log](const QString &line) { log << line; });
        // The sink refers to the local list, so it has to be replaced before that list is
        // destroyed. The app below is destroyed earlier still, so lines it logs on its way out are
        // collected too.
        const auto restoreLog = qScopeGuard([&] { setLogSink(previous); });
        Board board;
        QVERIFY(makeBoard(board, QStringLiteral("ttyACM0"), 3000));
        App app;
        DerErerivController &controller = app.controller;
        QPlainTextEdit &console = app.console;
        startUpload(controller, board);
        endUpload(controller, board, QStringLiteral("exit"));
        QVERIFY2(
            console.toPlainText().contains(QStringLiteral("avrdude: 3000 bytes of flash verified")),
            qPrintable(console.toPlainText()));
        // Comparing the filtered list with a list of one checks the full text and also that it was
        // logged once, not again for each attempt.
        QCOMPARE(log.filter(QStringLiteral("Suspend and shutdown are not held off")),
                 QStringList(QStringLiteral("Suspend and shutdown are not held off while firmware "
                                            "is written: no system bus")));
        QCOMPARE(log.filter(QStringLiteral("Logout is not held off")).size(), 1);
    }
};

// Written out instead of using QTEST_MAIN because the bus addresses have to be in the environment
// before QApplication or a test first connects to a bus.
int main(int argc, char *argv[])
{
    // Declared before the application, so the directory outlasts it and is removed on return.
    QTemporaryDir runtime;
    if (noBus()) {
        // Nowhere to connect, no X display to autolaunch a bus from, an empty runtime
        // directory: no bus whatever the machine has.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS",
                QFile::encodeName(QStringLiteral("unix:path=%1/none").arg(runtime.path())));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // QApplication then needs a platform plugin that works without an X display.
        qunsetenv("DISPLAY");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    } else {
        // The private session bus stands for the system bus too.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    }
    QApplication app(argc, argv);
    TestSessionHolds test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sessionholds.moc"
