// The installation as a user's machine sees it: cmake --install into a prefix of the
// test's own, the links into the system's avrdude, the catalogue among the
// configuration, the manifest that uninstalling relies on, and the installed app
// finding its files from there.

#include "processrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

constexpr int installTimeoutMs = 30000;
constexpr int startTimeoutMs = 20000;
const QString buildDir = QStringLiteral(DERERIV_BUILD_PREFIX);
const QString systemAvrdude = QStringLiteral(DERERIV_AVRDUDE);
const QString systemAvrdudeConf = QStringLiteral(DERERIV_AVRDUDE_CONF);

// The link's own text, not what it resolves to.
QString linkText(const QString &path)
{
    char buffer[4096];
    const QByteArray name = QFile::encodeName(path);
    const ssize_t length = ::readlink(name.constData(), buffer, sizeof buffer);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(length)));
}

ProcessRun run(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return runProcess(program, arguments, installTimeoutMs, {QString(), environment});
}

// Installs the test's build tree; returns the manifest's lines, empty on failure.
QStringList install(const QString &prefix, const QString &destDir, QString *output)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (destDir.isEmpty())
        environment.remove(QStringLiteral("DESTDIR"));
    else
        environment.insert(QStringLiteral("DESTDIR"), destDir + QLatin1Char('/'));
    const ProcessRun result = run(
        QStringLiteral(CMAKE_COMMAND),
        {QStringLiteral("--install"), buildDir, QStringLiteral("--prefix"), prefix}, environment);
    *output = result.output;
    QFile manifest(buildDir + QStringLiteral("/install_manifest.txt"));
    if (result.exitCode != 0 || !manifest.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(manifest.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.isSymLink() || !entry.isDir())
            files << entry.filePath();
    }
    files.sort();
    return files;
}

} // namespace

class TestInstalledLayout : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_prefix;
    QStringList m_manifest;

private slots:
    void initTestCase()
    {
        if (QDir::isAbsolutePath(QStringLiteral(DERERIV_SYSCONFDIR)))
            QSKIP("this build's configuration directory is " DERERIV_SYSCONFDIR
                  ", outside any prefix: an install into a prefix of the test's own would write "
                  "there");
        QVERIFY(m_prefix.isValid());
        QString output;
        m_manifest = install(m_prefix.path(), {}, &output);
        QVERIFY2(!m_manifest.isEmpty(), qPrintable(output));
    }

    void linksReachTheSystemsAvrdude_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("target");
        QTest::newRow("programmer") << QStringLiteral("libexec/dereriv/avrdude") << systemAvrdude;
        QTest::newRow("configuration")
            << QStringLiteral("share/dereriv/etc/avrdude.conf") << systemAvrdudeConf;
    }

    void linksReachTheSystemsAvrdude()
    {
        QFETCH(QString, name);
        QFETCH(QString, target);
        const QString path = m_prefix.filePath(name);
        QVERIFY2(QFileInfo(path).isSymLink(), qPrintable(path));
        // A prefix of its own holds no avrdude: only the system's path reaches it.
        QCOMPARE(linkText(path), target);
        QVERIFY2(m_manifest.contains(path), qPrintable(m_manifest.join(QLatin1Char('\n'))));
    }

    void installedProgrammerReadsInstalledConfiguration()
    {
        const ProcessRun result =
            run(m_prefix.filePath(QStringLiteral("libexec/dereriv/avrdude")),
                {QStringLiteral("-C"),
                 m_prefix.filePath(QStringLiteral("share/dereriv/etc/avrdude.conf")),
                 QStringLiteral("-p"), QStringLiteral("?")});
        // avrdude lists the parts its configuration names, the Uno's among them.
        QVERIFY2(result.output.contains(QStringLiteral("ATmega328P")), qPrintable(result.output));
    }

    // The catalogue is the one file users edit: it lives with the configuration, and the
    // app's resources reach it through a link, so the app still reads one place.
    void catalogueLivesWithTheConfiguration()
    {
        const QString file = m_prefix.filePath(QStringLiteral("etc/dereriv/devices.json"));
        const QString link = m_prefix.filePath(QStringLiteral("share/dereriv/devices.json"));
        QVERIFY2(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink(), qPrintable(file));
        QCOMPARE(linkText(link), QStringLiteral("../../etc/dereriv/devices.json"));
        for (const QString &path : {file, link})
            QVERIFY2(m_manifest.contains(path), qPrintable(path));
    }

    // The package's layout: the prefix /usr written under a staging root, as dh does.
    void layoutUnderUsr()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QString output;
        const QStringList manifest = install(QStringLiteral("/usr"), root.path(), &output);
        QVERIFY2(!manifest.isEmpty(), qPrintable(output));
        const QString catalogue = root.filePath(QStringLiteral("etc/dereriv/devices.json"));
        QVERIFY2(QFileInfo(catalogue).isFile(), qPrintable(catalogue));
        // The manifest names the files where they are once the staging root is gone.
        QVERIFY2(manifest.contains(QStringLiteral("/etc/dereriv/devices.json")),
                 qPrintable(manifest.join(QLatin1Char('\n'))));
        QCOMPARE(linkText(root.filePath(QStringLiteral("usr/share/dereriv/devices.json"))),
                 QStringLiteral("/etc/dereriv/devices.json"));
        QCOMPARE(linkText(root.filePath(QStringLiteral("usr/share/dereriv/etc/avrdude.conf"))),
                 systemAvrdudeConf);
        if (systemAvrdude != QLatin1String("/usr/bin/avrdude"))
            QSKIP("the system's avrdude is not /usr/bin/avrdude");
        QCOMPARE(linkText(root.filePath(QStringLiteral("usr/libexec/dereriv/avrdude"))),
                 QStringLiteral("../../bin/avrdude"));
    }

    // The metainfo names the launcher that lies beside it in the installed tree.
    void softwareCentreFindsTheLauncher()
    {
        const ProcessRun result =
            run(QStringLiteral("/bin/sh"),
                {QStringLiteral(DERERIV_APPSTREAM_VALIDATE), QStringLiteral(APPSTREAMCLI),
                 QStringLiteral("validate-tree"), m_prefix.path()});
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    }

    void installedAppFindsItsLayout()
    {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QStringLiteral("dereriv.startup.info=true"));
        environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
        environment.remove(QStringLiteral("LANGUAGE"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        // Not the machine's desktop: the notices have no bus to talk to.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));

        // The user's edit of the installed catalogue is what the app reads.
        QFile catalogue(m_prefix.filePath(QStringLiteral("etc/dereriv/devices.json")));
        QVERIFY(catalogue.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(
            catalogue.write(
                R"({"devices": [)"
                R"({"name": "A", "chip": "c", "device": "d", "baud": "1", "programmer": "p"},)"
                R"({"name": "B", "chip": "c", "device": "d", "baud": "1", "programmer": "p"},)"
                R"({"name": "C", "chip": "c", "device": "d", "baud": "1", "programmer": "p"}]})") >
            0);
        catalogue.close();

        QProcess app;
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.setProcessEnvironment(environment);
        // Started from elsewhere: the layout is found from the executable, not the directory.
        app.setWorkingDirectory(QDir::rootPath());
        app.start(m_prefix.filePath(QStringLiteral("bin/dereriv")), {});
        QVERIFY2(app.waitForStarted(startTimeoutMs), qPrintable(app.errorString()));
        QString output;
        QTRY_VERIFY_WITH_TIMEOUT((output += QString::fromLocal8Bit(app.readAll()),
                                  output.contains(QStringLiteral("programmer configuration"))),
                                 startTimeoutMs);
        app.kill();
        app.waitForFinished();

        const QString prefix = m_prefix.path();
        const QStringList expected{
            QStringLiteral("catalogue %1/share/dereriv/devices.json -> "
                           "%1/etc/dereriv/devices.json: 3 profiles")
                .arg(prefix),
            QStringLiteral("string table for de_DE in %1/share/dereriv/translations: loaded")
                .arg(prefix),
            QStringLiteral("programmer %1/libexec/dereriv/avrdude: executable").arg(prefix),
            QStringLiteral("programmer configuration %1/share/dereriv/etc/avrdude.conf: readable")
                .arg(prefix),
        };
        for (const QString &line : expected)
            QVERIFY2(output.contains(line), qPrintable(output));
        QVERIFY2(!output.contains(QStringLiteral("no device profiles")), qPrintable(output));
    }

    // Last: it takes the installation away again.
    void uninstallingFromManifestLeavesNothing()
    {
        for (const QString &path : std::as_const(m_manifest))
            QVERIFY2(QFile::remove(path), qPrintable(path));
        QCOMPARE(filesUnder(m_prefix.path()), QStringList());
    }
};

QTEST_MAIN(TestInstalledLayout)
#include "tst_installedlayout.moc"
