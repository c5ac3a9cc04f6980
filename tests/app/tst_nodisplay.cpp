#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The real executable, started the way a user without a usable display would start it,
// and on a Wayland compositor of the tests' own.
class TestNoDisplay : public QObject
{
    Q_OBJECT

private:
    // Given to every child as XDG_RUNTIME_DIR. The compositor makes its socket here and the app
    // looks for it here, so both need the same folder.
    QTemporaryDir m_runtimeDir;
    // Root of the tree made by makePluginlessCopy(): bin/ with the copied app and its qt.conf, and
    // plugins/platforms/ beside it.
    QTemporaryDir m_pluginless;

    static QString app() { return QStringLiteral(DERERIV_BUILD_PREFIX "/bin/dereriv"); }

    // Builds the path only; the file may be absent, which nativeWaylandWindow() tests for before
    // it relies on a plugin.
    static QString platformPlugin(const QString &file)
    {
        return QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/") + file;
    }

    // Nothing of the test's own environment (QT_QPA_PLATFORM=offscreen above all).
    QProcessEnvironment cleanEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir.path());
        const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
        // Sanitizer settings are the exception: an instrumented build of the app should run under
        // the same options as the test.
        for (const QString &sanitizer : {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")})
            if (outer.contains(sanitizer))
                env.insert(sanitizer, outer.value(sanitizer));
        return env;
    }

    // A display number no X server listens on, by socket file or abstract name.
    static QString unusedDisplay()
    {
        // If the table cannot be read, the list stays empty and the socket file alone decides.
        QFile unixSockets(QStringLiteral("/proc/net/unix"));
        const QByteArray listening = unixSockets.open(QIODevice::ReadOnly) ? unixSockets.readAll()
                                                                           : QByteArray();
        for (int n = 97;; ++n) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            // The table has a socket's path at the end of its line, with an @ before an abstract
            // name, so one search finds both kinds. The character after the path keeps X97 from
            // matching X970.
            if (!QFile::exists(socket) && !listening.contains((socket + QLatin1Char('\n')).toUtf8())
                && !listening.contains((socket + QLatin1Char(' ')).toUtf8()))
                return QStringLiteral(":%1").arg(n);
        }
    }

    // Starts the app and reads its standard error until it says what is sought, ends, or
    // falls silent for 20 s.
    static QByteArray startAndReadUntil(QProcess &process, const QProcessEnvironment &env,
                                        const QByteArray &sought)
    {
        process.setProcessEnvironment(env);
        // Makes waitForReadyRead() and readAll() work on standard error; by default they would
        // follow standard output.
        process.setReadChannel(QProcess::StandardError);
        process.start(app(), {});
        QByteArray err;
        if (!process.waitForStarted())
            return err;
        // The search covers all the text gathered so far, so a phrase split between two reads is
        // still found. The process may still be running on return, and the caller has to end it.
        while (!err.contains(sought) && process.state() == QProcess::Running
               && process.waitForReadyRead(20000))
            err += process.readAll();
        return err + process.readAll();
    }

    // A copy of the app whose qt.conf points Qt at a plugin folder with the X plugin
    // only: a system without qt6-wayland, as far as this process can tell.
    bool makePluginlessCopy()
    {
        const QString bin = m_pluginless.filePath(QStringLiteral("bin"));
        const QString platforms = m_pluginless.filePath(QStringLiteral("plugins/platforms"));
        QFile qtConf(bin + QStringLiteral("/qt.conf"));
        // The folders must exist before anything is put in them. The app is copied, not linked,
        // because Qt looks for qt.conf beside the real executable and would follow a link back to
        // the original's folder. The file is closed, and so flushed, when qtConf goes out of
        // scope, before any process reads it.
        return QDir().mkpath(bin) && QDir().mkpath(platforms)
               && QFile::copy(app(), bin + QStringLiteral("/dereriv"))
               && QFile::link(platformPlugin(QStringLiteral("libqxcb.so")),
                              platforms + QStringLiteral("/libqxcb.so"))
               && qtConf.open(QIODevice::WriteOnly)
               && qtConf.write(QStringLiteral("[Paths]\nPlugins=%1/plugins\n")
                                   .arg(m_pluginless.path())
                                   .toUtf8())
                      > 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtimeDir.isValid());
        QVERIFY(m_pluginless.isValid());
        QVERIFY(makePluginlessCopy());
    }

    void oneLineAndStatusOne_data()
    {
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<bool>("pluginless");
        QTest::addColumn<QStringList>("named"); // what the line must say
        QTest::addColumn<bool>("hint");         // ends "; set DISPLAY or WAYLAND_DISPLAY"
        const QString display = unusedDisplay();
        QTest::newRow("no display set")
            << QStringList{} << false << QStringList{QStringLiteral("X display (DISPLAY is not set): ")}
            << true;
        // The reason is Qt's, naming the display it tried.
        QTest::newRow("an X display that does not answer")
            << QStringList{QStringLiteral("DISPLAY=") + display} << false
            << QStringList{QStringLiteral("X display \"%1\": ").arg(display), display} << false;
        // Both attempts share one line, joined by "; ". The text sought for Wayland stops before
        // the reason, so the row does not depend on its wording.
        QTest::newRow("a Wayland display that does not answer")
            << QStringList{QStringLiteral("WAYLAND_DISPLAY=dereriv-nowhere")} << false
            << QStringList{QStringLiteral("Wayland display \"dereriv-nowhere\": "),
                           QStringLiteral("; X display (DISPLAY is not set): ")}
            << false;
        QTest::newRow("Wayland without its plugin, and no X")
            << QStringList{QStringLiteral("WAYLAND_DISPLAY=dereriv-nowhere")} << true
            << QStringList{QStringLiteral("Wayland display \"dereriv-nowhere\": Qt's \"wayland\" platform "
                                          "plugin is not installed (package qt6-wayland)"),
                           QStringLiteral("; X display (DISPLAY is not set): ")}
            << false;
    }

    void oneLineAndStatusOne()
    {
        QFETCH(QStringList, variables);
        QFETCH(bool, pluginless);
        QFETCH(QStringList, named);
        QFETCH(bool, hint);
        QProcessEnvironment env = cleanEnvironment();
        // Splits at the first equals sign: "DISPLAY=:97" gives the name DISPLAY and the value
        // ":97".
        for (const QString &variable : variables)
            env.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(pluginless ? m_pluginless.filePath(QStringLiteral("bin/dereriv")) : app(), {});
        // An app that did find a display would stay open, and so fails here after 20 s.
        QVERIFY2(process.waitForFinished(20000), "the app did not end");
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit); // no abort, no core
        QCOMPARE(process.exitCode(), 1);

        const QStringList lines = err.trimmed().split(QLatin1Char('\n'));
        // Splitting empty output also gives one, empty, line; the prefix check below is what
        // rejects silence.
        QVERIFY2(lines.size() == 1, qPrintable(err));
        const QString &line = lines.first();
        QVERIFY2(line.startsWith(QLatin1String("dereriv: cannot open a display: ")), qPrintable(err));
        for (const QString &text : named)
            QVERIFY2(line.contains(text), qPrintable(QStringLiteral("no \"%1\" in: %2").arg(text, err)));
        // Compared both ways: the advice must also be missing where a display was named but did
        // not answer.
        QCOMPARE(line.endsWith(QLatin1String("; set DISPLAY or WAYLAND_DISPLAY")), hint);
        // Qt's own message about a platform plugin that fails to load suggests reinstalling the
        // application; none of it may show.
        QVERIFY2(!err.contains(QLatin1String("Reinstalling")), qPrintable(err));
    }

    void explicitPlatformStillStarts()
    {
        QProcessEnvironment env = cleanEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        // The delegate's first log line: the application and its window have been made.
        const QByteArray err = startAndReadUntil(process, env, "awaking from nib");
        // An app that could not start, or ended early, is not running here, and its output becomes
        // the failure message.
        QVERIFY2(process.state() == QProcess::Running, err.constData());
        QVERIFY2(!err.contains("cannot open a display"), err.constData());
        process.kill();
        process.waitForFinished();
    }

    // An X desktop without a session bus (started by startx, or reached by ssh -X): no
    // bus is launched for the app, which would live on after it, and the log says once
    // that port notices are not shown.
    void launchesNoSessionBus()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("Xvfb is not installed: no X display to start on");
        if (!QFile::exists(QStringLiteral("/usr/bin/dbus-launch")))
            QSKIP("dbus-launch is not installed: libdbus could not launch a bus anyway");
        const QString display = unusedDisplay();
        QProcess server;
        server.setProcessEnvironment(cleanEnvironment());
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(xvfb, {display, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY2(server.waitForStarted(), qPrintable(server.errorString()));
        const auto stopServer = qScopeGuard([&server] {
            server.terminate();
            server.waitForFinished();
        });
        const QString socket = QStringLiteral("/tmp/.X11-unix/X") + display.mid(1);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket) || server.state() != QProcess::Running,
                                 10000);
        QVERIFY2(server.state() == QProcess::Running, server.readAll().constData());

        // The bus that would be launched marks itself with our display: every process
        // that has it in its environment, once the app has ended, was left behind by it.
        const QByteArray mark = "DISPLAY=" + display.toLatin1();
        const auto leftBehind = [&mark] {
            QList<qint64> found;
            for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                bool isPid = false;
                const qint64 pid = entry.toLongLong(&isPid);
                QFile environ(QStringLiteral("/proc/%1/environ").arg(entry));
                if (isPid && environ.open(QIODevice::ReadOnly) &&
                    environ.readAll().split('\0').contains(mark))
                    found << pid;
            }
            return found;
        };
        const auto killLeftBehind = qScopeGuard([&] {
            for (const qint64 pid : leftBehind())
                ::kill(pid_t(pid), SIGKILL);
        });

        QTemporaryDir runtime, home;
        QProcessEnvironment env = cleanEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path()); // no bus in it
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QProcess process;
        QByteArray err = startAndReadUntil(process, env, "awaking from nib");
        QVERIFY2(process.state() == QProcess::Running, err.constData());
        QTest::qWait(1000); // the window is up, with its accessibility bridge and menu bar
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        err += process.readAllStandardError();
        QCOMPARE(err.count("No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and "
                           "$XDG_RUNTIME_DIR/bus does not exist): port notices are not shown"),
                 1);
        QTest::qWait(200);
        QCOMPARE(leftBehind(), QList<qint64>{});
        QVERIFY(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // On a Wayland desktop the window is the compositor's own, not XWayland's, and the
    // compositor knows it by the launcher's name, which finds the icon and groups it.
    void nativeWaylandWindow()
    {
        const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
        if (weston.isEmpty())
            QSKIP("weston is not installed: no compositor to show a window on");
        if (!QFile::exists(platformPlugin(QStringLiteral("libqwayland-generic.so"))))
            QSKIP("qt6-wayland is not installed: Qt cannot show a Wayland window");
        const QString socket = QStringLiteral("dereriv-test");
        QProcess compositor;
        compositor.setProcessEnvironment(cleanEnvironment());
        compositor.setProcessChannelMode(QProcess::MergedChannels);
        compositor.start(weston, {QStringLiteral("--backend=headless-backend.so"),
                                  QStringLiteral("--shell=kiosk-shell.so"),
                                  QStringLiteral("--no-config"),
                                  QStringLiteral("--socket=") + socket});
        QVERIFY2(compositor.waitForStarted(), qPrintable(compositor.errorString()));
        // Stops waiting as soon as weston exits, too, so a failed start is reported at once with
        // weston's output by the next check.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(m_runtimeDir.filePath(socket))
                                      || compositor.state() != QProcess::Running,
                                  "weston made no socket", 20000);
        QVERIFY2(compositor.state() == QProcess::Running, compositor.readAll().constData());

        // DISPLAY stays unset, so the app cannot fall back to X and pass for a Wayland client.
        QProcessEnvironment env = cleanEnvironment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        // The client library prints each request it sends.
        env.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        QProcess process;
        // The request trace goes to standard error, the channel read here, and the name is
        // requested only once a toplevel window exists.
        const QByteArray err = startAndReadUntil(process, env, "set_app_id(");
        // The client is stopped before its compositor, and both before the checks, which need only
        // the text already read.
        process.kill();
        process.waitForFinished();
        compositor.terminate();
        compositor.waitForFinished();
        QVERIFY2(err.contains("xdg_toplevel"), err.right(4000).constData());
        QVERIFY2(err.contains("set_app_id(\"dereriv\")"), err.right(4000).constData());
    }
};

// Without a GUI application object the test itself needs no display or platform plugin.
QTEST_GUILESS_MAIN(TestNoDisplay)
#include "tst_nodisplay.moc"
