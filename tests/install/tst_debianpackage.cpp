// The Debian packages as scripts/package.sh makes them from this checkout (the tests
// neither built nor run inside, since this suite is running them): the binary package's
// control fields, its exact file list and its conffile, its size, the debug symbols dh
// splits off, and lintian's verdict on the whole upload, source package included.

#include "processrun.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>

namespace {

// The package build gets nine minutes, while the other commands run with the two minutes that
// run() takes by default.
constexpr int packageTimeoutMs = 540000;
constexpr int runTimeoutMs = 120000;
const QString sourceDir = QStringLiteral(DERERIV_SOURCE_DIR);
// Upstream version and Debian revision, so 1.2.0 becomes 1.2.0-1. The .deb's file name and its
// Version field are both checked against it, so a package built with another revision already
// fails in initTestCase().
const QString debianVersion = QStringLiteral(DERERIV_VERSION "-1");

// Callers that take the output as a value or parse it line by line pass false for mergeErrors, so
// that a warning does not end up inside the data. The others leave it on, to have the messages in
// the failure text.
ProcessRun run(const QString &program, const QStringList &arguments, bool mergeErrors = true,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = runTimeoutMs)
{
    return runProcess(program, arguments, timeoutMs, {QString(), environment, mergeErrors});
}

struct Entry
{
    // First character of the mode column: "-rwxr-xr-x" gives "-", "lrwxrwxrwx" gives "l".
    QString type; // "-", "d" or "l"
    qint64 size = 0;
    QString path; // "./usr/bin/dereriv", "./x -> target" for a link
};

} // namespace

class TestDebianPackage : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, and the package is looked for in it, so the test functions
    // can share one build.
    QTemporaryDir m_dir;
    QString m_changes;
    QString m_package;
    // Filled once by initTestCase() and only read afterwards.
    QList<Entry> m_entries;

    // Asked for a single field, dpkg-deb prints the value without its "Name: " prefix, so the
    // trimmed output can be compared as it is.
    QString field(const QString &name)
    {
        return run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_package, name}, false)
            .output.trimmed();
    }

    // An empty list means failure, and the callers check for that. The fault then holds the
    // command's output or the first line that did not fit; one such line discards the entries read
    // before it. It is static and takes the path because the debug symbol package is listed with
    // it too.
    static QList<Entry> contents(const QString &package, QString *fault)
    {
        const ProcessRun listing =
            run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), package}, false);
        QList<Entry> entries;
        if (listing.exitCode != 0) {
            *fault = listing.output;
            return entries;
        }
        // "<mode> <owner> <size> <date> <time> ./path[ -> target]"
        for (const QString &line : listing.output.split(u'\n', Qt::SkipEmptyParts)) {
            // The listing pads its columns with runs of spaces; simplified() reduces each run to
            // one, so that the indexes below hold.
            const QStringList parts = line.simplified().split(u' ');
            // A plain file gives exactly six parts. The owner is checked here for each entry, so a
            // file that kept the building user's ownership makes the whole listing fail.
            if (parts.size() < 6 || parts.at(1) != QLatin1String("root/root")) {
                *fault = line;
                return {};
            }
            // Everything from the sixth part on is the path: for a link these are "./x", "->" and
            // "target", joined again to "./x -> target".
            entries.append(
                {parts.at(0).left(1), parts.at(2).toLongLong(), parts.mid(5).join(u' ')});
        }
        return entries;
    }

private slots:
    void initTestCase()
    {
        // Skipping in initTestCase() skips every test function of the class, so none of them runs
        // without a package.
        if (qEnvironmentVariableIsSet("DERERIV_TEST_PACKAGE_BUILD"))
            QSKIP("this is the package's own build, which cannot build the package again from "
                  "inside; autopkgtest (debian/tests) checks the built package, and this test "
                  "does in a git checkout");
        if (!QFileInfo::exists(sourceDir + QStringLiteral("/.git")))
            QSKIP("the source is not a git checkout, which scripts/package.sh makes the package "
                  "from");
        QVERIFY(m_dir.isValid());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The suite runs the tests: the package build neither builds nor runs them.
        const int jobs = std::clamp(QThread::idealThreadCount() / 2, 1, 6);
        // Half the logical processors, but at least one and at most six: 1 gives 0 and is raised
        // to 1, 8 gives 4, 32 gives 16 and is cut to 6.
        environment.insert(QStringLiteral("DEB_BUILD_OPTIONS"),
                           QStringLiteral("nocheck parallel=%1").arg(jobs));
        environment.insert(QStringLiteral("DEB_BUILD_PROFILES"), QStringLiteral("nocheck"));
        // When make started this suite, its flags and nesting level are in the environment and
        // would reach the make inside the package build; an inherited DESTDIR could redirect where
        // that build installs.
        for (const QString &name : {QStringLiteral("MAKEFLAGS"), QStringLiteral("MFLAGS"),
                                    QStringLiteral("MAKELEVEL"), QStringLiteral("DESTDIR")})
            environment.remove(name);
        const ProcessRun build = run(sourceDir + QStringLiteral("/scripts/package.sh"),
                                     {m_dir.path()}, true, environment, packageTimeoutMs);
        // Only the end of the log is shown, since a build stops at its error.
        QVERIFY2(build.exitCode == 0, qPrintable(build.output.right(8000)));
        // The script has to print the path of the .changes file as its last line. Error output is
        // merged in, so a later message there would take its place; the next check catches that.
        m_changes = build.output.trimmed().section(u'\n', -1);
        QVERIFY2(m_changes.endsWith(QLatin1String(".changes")) && QFileInfo::exists(m_changes),
                 qPrintable(build.output.right(2000)));

        const QString architecture =
            run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}, false)
                .output.trimmed();
        // The name apt and the README expect.
        m_package =
            m_dir.filePath(QStringLiteral("dereriv_%1_%2.deb").arg(debianVersion, architecture));
        QVERIFY2(QFile::exists(m_package), qPrintable(QDir(m_dir.path()).entryList().join(u' ')));
        QString fault;
        m_entries = contents(m_package, &fault);
        QVERIFY2(!m_entries.isEmpty(), qPrintable(fault));
    }

    void controlFields_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("Package") << QStringLiteral("Package") << QStringLiteral("dereriv");
        QTest::newRow("Version") << QStringLiteral("Version") << debianVersion;
        QTest::newRow("Section") << QStringLiteral("Section") << QStringLiteral("electronics");
        QTest::newRow("Priority") << QStringLiteral("Priority") << QStringLiteral("optional");
        // Qt's own dialogs in the user's language, and a native window on Wayland.
        QTest::newRow("Recommends")
            << QStringLiteral("Recommends") << QStringLiteral("qt6-translations-l10n, qt6-wayland");
    }

    void controlFields()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QCOMPARE(field(name), value);
    }

    void descriptionHasSummaryAndBody()
    {
        // The first line is the summary and the rest the body, so more than three lines means at
        // least three of body.
        const QStringList lines = field(QStringLiteral("Description")).split(u'\n');
        QVERIFY2(lines.size() > 3, qPrintable(lines.join(u'\n')));
        QVERIFY(lines.first().contains(QStringLiteral("avrdude")));
    }

    void dependencies_data()
    {
        QTest::addColumn<QString>("package");
        // What we run, and what dpkg-shlibdeps finds in the executable.
        QTest::newRow("the programmer") << QStringLiteral("avrdude");
        QTest::newRow("Qt Widgets") << QStringLiteral("libqt6widgets6");
        QTest::newRow("Qt D-Bus") << QStringLiteral("libqt6dbus6");
        QTest::newRow("libudev") << QStringLiteral("libudev1");
        QTest::newRow("the C library") << QStringLiteral("libc6");
    }

    // The window's icons are built in: Qt's SVG library is needed by no part of it.
    void noDependencyOnTheSvgLibrary()
    {
        // One search covers both fields. It looks for a part of the name, so any suffix after
        // libqt6svg is found as well.
        const QString both =
            field(QStringLiteral("Depends")) + u',' + field(QStringLiteral("Recommends"));
        QVERIFY2(!both.contains(QStringLiteral("libqt6svg")), qPrintable(both));
    }

    void dependencies()
    {
        QFETCH(QString, package);
        const QString depends = field(QStringLiteral("Depends"));
        // Bare names without version limits: "libc6 (>= 2.38), avrdude" becomes "libc6" and
        // "avrdude". The comparison is then with whole names, so libc6-dev would not pass for
        // libc6.
        QStringList names;
        for (const QString &entry : depends.split(u','))
            names << entry.trimmed().section(u' ', 0, 0);
        QVERIFY2(names.contains(package), qPrintable(depends));
    }

    void filesAreExactlyOurs()
    {
        // Directories are left out. The type stays in front of the path, so a link that turned
        // into a copied file counts as a difference. Both lists are sorted, because the archive's
        // order does not matter.
        QStringList entries;
        for (const Entry &entry : std::as_const(m_entries))
            if (entry.type != QLatin1String("d"))
                entries << entry.type + u' ' + entry.path;
        entries.sort();
        QStringList expected{
            QStringLiteral("- ./etc/dereriv/devices.json"),
            QStringLiteral("- ./usr/bin/dereriv"),
            QStringLiteral("l ./usr/libexec/dereriv/avrdude -> ../../bin/avrdude"),
            QStringLiteral("- ./usr/share/applications/dereriv.desktop"),
            QStringLiteral("- ./usr/share/dereriv/dereriv.svg"),
            QStringLiteral("l ./usr/share/dereriv/devices.json -> /etc/dereriv/devices.json"),
            QStringLiteral("l ./usr/share/dereriv/etc/avrdude.conf -> /etc/avrdude.conf"),
            QStringLiteral("- ./usr/share/dereriv/translations/dereriv_de.qm"),
            QStringLiteral("- ./usr/share/doc/dereriv/changelog.Debian.gz"),
            QStringLiteral("- ./usr/share/doc/dereriv/copyright"),
            QStringLiteral("- ./usr/share/icons/hicolor/scalable/apps/dereriv.svg"),
            QStringLiteral("- ./usr/share/lintian/overrides/dereriv"),
            QStringLiteral("- ./usr/share/man/man1/dereriv.1.gz"),
            QStringLiteral("- ./usr/share/metainfo/%1.metainfo.xml")
                .arg(QStringLiteral(DERERIV_APP_ID)),
        };
        expected.sort();
        QCOMPARE(entries, expected);
    }

    // dpkg keeps a user's edit of a conffile through upgrades and reinstalls, and asks
    // when a new version changes it.
    void catalogueIsTheOneConffile()
    {
        QTemporaryDir control;
        QVERIFY(control.isValid());
        const ProcessRun extract = run(QStringLiteral("dpkg-deb"),
                                       {QStringLiteral("--control"), m_package, control.path()});
        QVERIFY2(extract.exitCode == 0, qPrintable(extract.output));
        QFile conffiles(control.filePath(QStringLiteral("conffiles")));
        QVERIFY(conffiles.open(QIODevice::ReadOnly));
        // The whole file is compared, so a second conffile fails the test just as a missing one
        // does.
        QCOMPARE(QString::fromUtf8(conffiles.readAll()).trimmed(),
                 QStringLiteral("/etc/dereriv/devices.json"));
    }

    // Installed-Size is in KiB: at least the files' bytes, at most a KiB more per entry.
    void installedSizeIsTheFilesSize()
    {
        // Files of 1500 and 100 bytes in one directory make 1600 bytes in 3 entries. Rounded up
        // per entry that is 2 + 1 + 1 = 4 KiB, within the upper limit of 1 + 3 + 1 = 5. The last 1
        // makes up for the remainder that the division drops.
        qint64 bytes = 0;
        for (const Entry &entry : std::as_const(m_entries))
            bytes += entry.size;
        const qint64 installedKiB = field(QStringLiteral("Installed-Size")).toLongLong();
        QVERIFY2(installedKiB * 1024 >= bytes &&
                     installedKiB <= bytes / 1024 + m_entries.size() + 1,
                 qPrintable(QStringLiteral("Installed-Size %1 KiB for %2 bytes in %3 entries")
                                .arg(installedKiB)
                                .arg(bytes)
                                .arg(m_entries.size())));
    }

    // The shipped executable is stripped, and its symbols are in the -dbgsym package under
    // its build id, where gdb and debuginfod look.
    void debugSymbolsAreSplitOff()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const ProcessRun extract =
            run(QStringLiteral("dpkg-deb"), {QStringLiteral("--extract"), m_package, root.path()});
        QVERIFY2(extract.exitCode == 0, qPrintable(extract.output));
        const QString binary = root.filePath(QStringLiteral("usr/bin/dereriv"));
        // One call serves both checks: the section names show whether debug information is left,
        // the notes carry the build id.
        const ProcessRun notes =
            run(QStringLiteral("readelf"),
                {QStringLiteral("--notes"), QStringLiteral("--sections"), binary});
        QVERIFY2(notes.exitCode == 0, qPrintable(notes.output));
        QVERIFY2(!notes.output.contains(QLatin1String(".debug_info")),
                 "the executable is not stripped");
        // The first two digits are captured apart because they name a directory: build id ab12cd
        // belongs to .build-id/ab/12cd.debug.
        static const QRegularExpression buildIdLine(
            QStringLiteral("Build ID: ([0-9a-f]{2})([0-9a-f]+)"));
        const QRegularExpressionMatch buildId = buildIdLine.match(notes.output);
        QVERIFY2(buildId.hasMatch(), qPrintable(notes.output));

        // The slash and the underscore tie the replacement to the start of the file name; version
        // and architecture stay the same.
        QString dbgsym = m_package;
        dbgsym.replace(QStringLiteral("/dereriv_"), QStringLiteral("/dereriv-dbgsym_"));
        QString fault;
        const QList<Entry> entries = contents(dbgsym, &fault);
        QVERIFY2(!entries.isEmpty(), qPrintable(fault));
        const QString debugFile = QStringLiteral("./usr/lib/debug/.build-id/%1/%2.debug")
                                      .arg(buildId.captured(1), buildId.captured(2));
        QVERIFY2(std::any_of(entries.cbegin(), entries.cend(),
                             [&](const Entry &entry) { return entry.path == debugFile; }),
                 qPrintable(debugFile));
    }

    // The .changes file lists the upload's files, so one call checks them together. Informational,
    // experimental and pedantic tags are printed too, but only errors and warnings fail the test.
    void lintianFindsNoFault()
    {
        const ProcessRun lintian =
            run(QStringLiteral("lintian"),
                {QStringLiteral("-I"), QStringLiteral("-E"), QStringLiteral("--pedantic"),
                 QStringLiteral("--fail-on"), QStringLiteral("error,warning"), m_changes});
        QVERIFY2(lintian.exitCode == 0, qPrintable(lintian.output));
        // Without the multiline option "^" would match only at the start of the output, and a "W:
        // " line further down would be missed.
        static const QRegularExpression tag(QStringLiteral("^[EW]: "),
                                            QRegularExpression::MultilineOption);
        QVERIFY2(!lintian.output.contains(tag), qPrintable(lintian.output));
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestDebianPackage)
#include "tst_debianpackage.moc"
