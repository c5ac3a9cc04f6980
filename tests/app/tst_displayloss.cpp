// The display server dies in the middle of an upload: the real avrdude writes the
// simulated board to its end, the app then exits by itself, non-zero, saying how each
// upload ended. Under Xvfb and under weston's headless backend.

#include "intelhexwriter.h"
#include "simulatorprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// 30000 bytes are uploaded, so the last 2768 bytes of this flash have to come back erased.
constexpr int flashSize = 32 * 1024;

// Asks the Qt library this test runs on, so a different Qt installed beside it is not looked at.
QString platformPlugin(const QString &file)
{
    return QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/") + file;
}

} // namespace

class TestDisplayLoss : public QObject
{
    Q_OBJECT

private:
    // Shared by server and app: weston makes its socket in here, and the app looks for the name in
    // WAYLAND_DISPLAY in the same folder.
    QTemporaryDir m_runtimeDir;
    QTemporaryDir m_dir;
    int m_compositors = 0;

    QProcessEnvironment cleanEnvironment() const
    {
        // Starts empty rather than as a copy, so DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM of
        // the session running the tests cannot lead the app to another display.
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir.path());
        // With an address set, even one that leads to no bus, libdbus does not launch a bus of its
        // own.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
        for (const QString &sanitizer :
             {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")})
            if (outer.contains(sanitizer))
                env.insert(sanitizer, outer.value(sanitizer));
        return env;
    }

    // Starts the display server; adds to env what reaches it. Skips where the suite has
    // none.
    bool startDisplay(const QString &platform, QProcess &server, QProcessEnvironment &env)
    {
        // The server gets a clean environment of its own; what is inserted into env below is for
        // the app alone.
        server.setProcessEnvironment(cleanEnvironment());
        if (platform == QLatin1String("xcb")) {
            const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
            if (xvfb.isEmpty())
                return false;
            // The server picks a free display and tells its number on stdout.
            server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            // Waits for a whole line, so a number that has arrived only in part is not taken. "99"
            // and its newline become DISPLAY ":99".
            if (!QTest::qWaitFor([&] { return server.canReadLine(); }, 20000))
                return false;
            env.insert(QStringLiteral("DISPLAY"),
                       QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed()));
        } else {
            const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
            if (weston.isEmpty() ||
                !QFile::exists(platformPlugin(QStringLiteral("libqwayland-generic.so"))))
                return false;
            // A killed compositor leaves its socket behind: each run its own.
            const QString socket = QStringLiteral("dereriv-displayloss-%1").arg(++m_compositors);
            server.start(weston,
                         {QStringLiteral("--backend=headless-backend.so"),
                          QStringLiteral("--shell=kiosk-shell.so"), QStringLiteral("--no-config"),
                          QStringLiteral("--socket=") + socket});
            // The socket file is the sign that clients can connect. A weston that ends early is
            // not noticed here: the full 20 s pass, then the caller skips.
            if (!QTest::qWaitFor([&] { return QFile::exists(m_runtimeDir.filePath(socket)); },
                                 20000))
                return false;
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        // A server that has answered but ended since counts as not started, and the test is
        // skipped.
        return server.state() == QProcess::Running;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtimeDir.isValid());
        QVERIFY(m_dir.isValid());
    }

    void uploadOutlivesTheDisplay_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::newRow("X11 (Xvfb)") << "xcb";
        QTest::newRow("Wayland (weston)") << "wayland";
    }
    void uploadOutlivesTheDisplay()
    {
        QFETCH(QString, platform);
        QProcess server;
        QProcessEnvironment env = cleanEnvironment();
        if (!startDisplay(platform, server, env))
            QSKIP("no display server of this kind can be started here");
        const QByteArray data = IntelHexWriter::randomFirmware(30000);
        const QString hexPath = m_dir.filePath(QStringLiteral("firmware.hex"));
        QVERIFY(IntelHexWriter::writeFile(hexPath, data));
        SimulatorProcess board;
        QVERIFY2(board.start(), qPrintable(board.errorString()));

        QProcess app;
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(APPHOST), {board.ptyPath(), hexPath});
        QVERIFY(app.waitForStarted());
        // The second condition stops the wait when the app dies early; the line is then empty and
        // the next check fails with the app's standard error.
        QTRY_VERIFY_WITH_TIMEOUT(app.canReadLine() || app.state() == QProcess::NotRunning, 20000);
        const QByteArray line = app.readLine().trimmed();
        QVERIFY2(line.startsWith("avrdude="), (line + app.readAllStandardError()).constData());
        // Only after the "avrdude=" line, so the loss falls into the upload and not before it. The
        // server is killed outright, with no chance to close its connections in order.
        server.kill();
        server.waitForFinished();
        // The app gets no signal from the test: it has to finish the upload and leave within 60 s
        // unaided.
        QVERIFY2(app.waitForFinished(60000), "the app did not end by itself");
        const QString err = QString::fromLocal8Bit(app.readAllStandardError());
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        // Means something only after the check for a normal exit, since a crash leaves no valid
        // exit code.
        QVERIFY(app.exitCode() != 0);
        // Its output went on to the log, and the end is told per port.
        const QString port = QFileInfo(board.ptyPath()).fileName();
        // The port is named by the last part of its path: a board at /dev/pts/5 gives "5: avrdude:
        // 30000 bytes of flash verified".
        QVERIFY2(err.contains(port + QStringLiteral(": avrdude: 30000 bytes of flash verified")),
                 qPrintable(err.right(3000)));
        QVERIFY2(err.contains(QStringLiteral("The display was lost; the upload to %1: avrdude "
                                             "exited with status 0")
                                  .arg(port)),
                 qPrintable(err.right(3000)));
        const QByteArray flash = board.stop();
        // A null array means that the flash could not be had, which is told apart here from wrong
        // contents.
        QVERIFY2(!flash.isNull(), qPrintable(board.errorString()));
        // The whole flash is compared: 30000 bytes of firmware, then 0xFF up to 32768. The
        // replacement is as long as what it replaces, so the size stays, and a stray write behind
        // the image fails too.
        QByteArray expected(flashSize, char(0xFF));
        expected.replace(0, data.size(), data);
        QVERIFY(flash == expected);
    }

    // With nothing being written the app ends with its display, as it always has.
    void withoutUploadEndsAtOnce_data() { uploadOutlivesTheDisplay_data(); }
    void withoutUploadEndsAtOnce()
    {
        QFETCH(QString, platform);
        QProcess server;
        QProcessEnvironment env = cleanEnvironment();
        if (!startDisplay(platform, server, env))
            QSKIP("no display server of this kind can be started here");
        QProcess app;
        app.setProcessEnvironment(env);
        // The awaited log line is then found whichever of the two channels it is written to.
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(DERERIV_BUILD_PREFIX "/bin/dereriv"), {});
        QVERIFY(app.waitForStarted());
        QByteArray said;
        // Each try drains what has arrived and appends it, so a text split over two reads is still
        // found.
        QTRY_VERIFY_WITH_TIMEOUT((said += app.readAll()).contains("awaking from nib") ||
                                     app.state() == QProcess::NotRunning,
                                 20000);
        // The wait also ends when the app does; an app already gone would make the timing below
        // meaningless.
        QVERIFY2(app.state() == QProcess::Running, said.constData());
        QElapsedTimer sinceLoss;
        // Started before the kill, so no part of the app's reaction is missed. An app that needs 7
        // s passes the 10 s wait but fails the 5 s limit, which reports the time it took.
        sinceLoss.start();
        server.kill();
        QVERIFY(app.waitForFinished(10000));
        QVERIFY2(sinceLoss.elapsed() < 5000, qPrintable(QString::number(sinceLoss.elapsed())));
        // Qt's own status: 1 from xcb; from wayland 1 in Qt 6.4, 255 in Qt 6.8.
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QVERIFY(app.exitCode() != 0);
    }
};

// No GUI application is made, so the test itself needs no display and outlives the servers it
// kills; the event loop that the waits rely on is still there.
QTEST_GUILESS_MAIN(TestDisplayLoss)
#include "tst_displayloss.moc"
