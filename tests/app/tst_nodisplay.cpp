#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The real executable, started the way a user without a display would start it.
class TestNoDisplay : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtimeDir;

    static QString app() { return QStringLiteral(DERERIV_BUILD_PREFIX "/bin/dereriv"); }

    // Nothing of the test's own environment (QT_QPA_PLATFORM=offscreen above all).
    QProcessEnvironment cleanEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir.path());
        const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
        for (const QString &sanitizer : {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")})
            if (outer.contains(sanitizer))
                env.insert(sanitizer, outer.value(sanitizer));
        return env;
    }

    // A display number no X server listens on, by socket file or abstract name.
    static QString unusedDisplay()
    {
        QFile unixSockets(QStringLiteral("/proc/net/unix"));
        const QByteArray listening = unixSockets.open(QIODevice::ReadOnly) ? unixSockets.readAll()
                                                                           : QByteArray();
        for (int n = 97;; ++n) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (!QFile::exists(socket) && !listening.contains((socket + QLatin1Char('\n')).toUtf8())
                && !listening.contains((socket + QLatin1Char(' ')).toUtf8()))
                return QStringLiteral(":%1").arg(n);
        }
    }

private slots:
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    void oneLineAndStatusOne_data()
    {
        QTest::addColumn<QString>("display"); // empty: none set
        QTest::newRow("no display set") << QString();
        QTest::newRow("a display that does not answer") << unusedDisplay();
    }

    void oneLineAndStatusOne()
    {
        QFETCH(QString, display);
        QProcessEnvironment env = cleanEnvironment();
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(app(), {});
        QVERIFY2(process.waitForFinished(20000), "the app did not end");
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit); // no abort, no core
        QCOMPARE(process.exitCode(), 1);

        const QStringList lines = err.trimmed().split(QLatin1Char('\n'));
        QVERIFY2(lines.size() == 1, qPrintable(err));
        QVERIFY2(lines.first().startsWith(QLatin1String("dereriv: cannot open a display: ")),
                 qPrintable(err));
        QVERIFY2(lines.first().endsWith(QLatin1String("; set DISPLAY or WAYLAND_DISPLAY")),
                 qPrintable(err));
        QVERIFY2(!err.contains(QLatin1String("Reinstalling")), qPrintable(err));
        if (!display.isEmpty()) // the reason is Qt's, naming the display it tried
            QVERIFY2(lines.first().contains(display), qPrintable(err));
    }

    void explicitPlatformStillStarts()
    {
        QProcessEnvironment env = cleanEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.setReadChannel(QProcess::StandardError);
        process.start(app(), {});
        QVERIFY(process.waitForStarted());
        // The delegate's first log line: the application and its window have been made.
        QByteArray err;
        while (!err.contains("awaking from nib") && process.state() == QProcess::Running) {
            process.waitForReadyRead(20000);
            err += process.readAll();
        }
        QCOMPARE(process.state(), QProcess::Running);
        QVERIFY2(!err.contains("cannot open a display"), err.constData());
        process.kill();
        process.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestNoDisplay)
#include "tst_nodisplay.moc"
