// The Debian package, built by CPack from the test's build tree into a directory of the
// test's own: its name, its control fields and dependencies, its exact file list, and
// lintian's verdict.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int runTimeoutMs = 45000;
const QString buildDir = QStringLiteral(DERERIV_BUILD_PREFIX);
const QString version = QStringLiteral(DERERIV_VERSION);

struct Run
{
    int exitCode = -1;
    QString output;
};

Run run(const QString &program, const QStringList &arguments, bool mergeErrors = true)
{
    QProcess process;
    process.setProcessChannelMode(mergeErrors ? QProcess::MergedChannels
                                              : QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(runTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.output = QStringLiteral("%1 did not finish: %2").arg(program, process.errorString());
        return result;
    }
    result.output = QString::fromLocal8Bit(process.readAll());
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace

class TestDebianPackage : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_package;

    QString field(const QString &name)
    {
        return run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_package, name}, false)
            .output.trimmed();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const Run cpack = run(QStringLiteral(CPACK_COMMAND),
                              {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                               buildDir + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"),
                               m_dir.path()});
        QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.output));
        const QString architecture =
            run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}, false).output.trimmed();
        // The name apt and the README expect.
        m_package = m_dir.filePath(QStringLiteral("dereriv_%1_%2.deb").arg(version, architecture));
        QVERIFY2(QFile::exists(m_package), qPrintable(QDir(m_dir.path()).entryList().join(u' ')));
    }

    void controlFields_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("Package") << QStringLiteral("Package") << QStringLiteral("dereriv");
        QTest::newRow("Version") << QStringLiteral("Version") << version;
        QTest::newRow("Section") << QStringLiteral("Section") << QStringLiteral("electronics");
        QTest::newRow("Priority") << QStringLiteral("Priority") << QStringLiteral("optional");
        QTest::newRow("Recommends") << QStringLiteral("Recommends")
                                    << QStringLiteral("qt6-translations-l10n");
    }

    void controlFields()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QCOMPARE(field(name), value);
    }

    void descriptionHasSummaryAndBody()
    {
        const QStringList lines = field(QStringLiteral("Description")).split(u'\n');
        QVERIFY2(lines.size() > 3, qPrintable(lines.join(u'\n')));
        QVERIFY(lines.first().contains(QStringLiteral("avrdude")));
    }

    void dependencies_data()
    {
        QTest::addColumn<QString>("package");
        // What we run, and what dpkg-shlibdeps finds in the executable.
        QTest::newRow("the programmer") << QStringLiteral("avrdude");
        QTest::newRow("the icon's SVG plugin") << QStringLiteral("libqt6svg6");
        QTest::newRow("Qt Widgets") << QStringLiteral("libqt6widgets6");
        QTest::newRow("Qt D-Bus") << QStringLiteral("libqt6dbus6");
        QTest::newRow("libudev") << QStringLiteral("libudev1");
        QTest::newRow("the C library") << QStringLiteral("libc6");
    }

    void dependencies()
    {
        QFETCH(QString, package);
        const QString depends = field(QStringLiteral("Depends"));
        QStringList names;
        for (const QString &entry : depends.split(u','))
            names << entry.trimmed().section(u' ', 0, 0);
        QVERIFY2(names.contains(package), qPrintable(depends));
    }

    void filesAreExactlyOurs()
    {
        const Run contents = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), m_package}, false);
        QCOMPARE(contents.exitCode, 0);
        // "<mode> <owner> <size> <date> <time> ./path[ -> target]": mode and path onwards.
        QStringList entries;
        for (const QString &line : contents.output.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.simplified().split(u' ');
            QVERIFY2(parts.size() >= 6, qPrintable(line));
            QCOMPARE(parts.at(1), QStringLiteral("root/root"));
            if (!parts.at(0).startsWith(u'd'))
                entries << parts.at(0).left(1) + u' ' + parts.mid(5).join(u' ');
        }
        entries.sort();
        QStringList expected{
            QStringLiteral("- ./usr/bin/dereriv"),
            QStringLiteral("l ./usr/libexec/dereriv/avrdude -> ../../bin/avrdude"),
            QStringLiteral("- ./usr/share/applications/dereriv.desktop"),
            QStringLiteral("- ./usr/share/dereriv/dereriv.svg"),
            QStringLiteral("- ./usr/share/dereriv/devices.json"),
            QStringLiteral("l ./usr/share/dereriv/etc/avrdude.conf -> /etc/avrdude.conf"),
            QStringLiteral("- ./usr/share/dereriv/translations/dereriv_de.qm"),
            QStringLiteral("- ./usr/share/doc/dereriv/changelog.gz"),
            QStringLiteral("- ./usr/share/doc/dereriv/copyright"),
            QStringLiteral("- ./usr/share/icons/hicolor/scalable/apps/dereriv.svg"),
            QStringLiteral("- ./usr/share/man/man1/dereriv.1.gz"),
            QStringLiteral("- ./usr/share/metainfo/%1.metainfo.xml").arg(QStringLiteral(DERERIV_APP_ID)),
        };
        expected.sort();
        QCOMPARE(entries, expected);
    }

    void lintianFindsNoFault()
    {
        const Run lintian = run(QStringLiteral("lintian"),
                                {QStringLiteral("--fail-on"), QStringLiteral("error,warning"), m_package});
        QVERIFY2(lintian.exitCode == 0, qPrintable(lintian.output));
        static const QRegularExpression tag(QStringLiteral("^[EW]: "),
                                            QRegularExpression::MultilineOption);
        QVERIFY2(!lintian.output.contains(tag), qPrintable(lintian.output));
    }
};

QTEST_MAIN(TestDebianPackage)
#include "tst_debianpackage.moc"
