// scripts/setup.sh as a user meets it on a minimal Debian: no sudo, no git, the packages
// not there. As a user it must say in one line what to do and stop, not fail halfway; as
// root, or through sudo, it installs what is missing.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// A folder for PATH that others may read, holding links to the system's tools.
static bool linkTools(const QTemporaryDir &bin, const QStringList &tools)
{
    if (!bin.isValid())
        return false;
    QFile::setPermissions(bin.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                          | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
                                          | QFile::ExeGroup);
    for (const QString &tool : tools) {
        const QString path = QStandardPaths::findExecutable(tool);
        if (path.isEmpty() || !QFile::link(path, bin.filePath(tool)))
            return false;
    }
    return true;
}

// Starts setup.sh with PATH only bin; asUser: as a user who is not root.
static void startSetup(QProcess &setup, const QString &bin, bool asUser, const QString &mode)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), bin);
    environment.insert(QStringLiteral("SETUP_LOG"), bin + QStringLiteral("/calls"));
    const QString script = QStringLiteral(DERERIV_SOURCE_DIR "/scripts/setup.sh");
    setup.setProcessEnvironment(environment);
    if (asUser && geteuid() == 0)
        setup.start(QStringLiteral("/usr/bin/setpriv"),
                    {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                     QStringLiteral("--clear-groups"), script, mode});
    else
        setup.start(script, {mode});
}

class TestSetupScript : public QObject
{
    Q_OBJECT

private slots:
    void withoutSudoSaysWhatToDo()
    {
        // A PATH with only what the script needs to find out what is missing: no sudo,
        // no apt-get, no dpkg tools.
        QTemporaryDir bin;
        QVERIFY(linkTools(bin, {QStringLiteral("bash"), QStringLiteral("dirname"),
                                QStringLiteral("id"), QStringLiteral("grep")}));
        QProcess setup;
        startSetup(setup, bin.path(), true, QStringLiteral("test"));
        QVERIFY2(setup.waitForFinished(20000), qPrintable(setup.errorString()));
        const QString out = QString::fromLocal8Bit(setup.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(setup.readAllStandardError());
        if (setup.exitCode() == 126 && err.contains(QLatin1String("Permission denied")))
            QSKIP("the user nobody cannot reach the source tree");

        QCOMPARE(setup.exitStatus(), QProcess::NormalExit);
        QCOMPARE(setup.exitCode(), 2);
        QVERIFY2(out.isEmpty(), qPrintable(out));
        const QStringList lines = err.trimmed().split(u'\n');
        QVERIFY2(lines.size() == 1, qPrintable(err));
        QVERIFY2(lines.first().contains(QLatin1String("missing build dependencies")), qPrintable(err));
        QVERIFY2(lines.first().endsWith(QLatin1String("run this script as root, or install sudo")),
                 qPrintable(err));
    }

    // On a bare system (no git, no sudo, no build tools) root installs what is missing
    // with "deps", and so does a user through sudo; neither goes on to build. apt-get is
    // a stand-in that tells what it was asked.
    void depsInstallsWhatIsMissing_data()
    {
        QTest::addColumn<bool>("withSudo");
        QTest::newRow("as root, without sudo") << false;
        QTest::newRow("as a user, with sudo") << true;
    }

    void depsInstallsWhatIsMissing()
    {
        QFETCH(bool, withSudo);
        if (!withSudo && geteuid() != 0)
            QSKIP("needs root");
        QTemporaryDir bin;
        QVERIFY(
            linkTools(bin, {QStringLiteral("bash"), QStringLiteral("dirname"), QStringLiteral("id"),
                            QStringLiteral("grep"), QStringLiteral("env")}));
        const auto standIn = [&](const QString &name, const QByteArray &body) {
            QFile file(bin.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n" + body) > 0 &&
                   file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeOther |
                                       QFile::ReadOther);
        };
        QVERIFY(standIn(QStringLiteral("dpkg-query"), "exit 1\n")); // nothing is installed
        QVERIFY(standIn(QStringLiteral("apt-get"), "echo \"apt-get $*\" >>\"$SETUP_LOG\"\n"));
        if (withSudo)
            QVERIFY(standIn(QStringLiteral("sudo"), "echo sudo >>\"$SETUP_LOG\"; exec \"$@\"\n"));
        QFile calls(bin.filePath(QStringLiteral("calls")));
        QVERIFY(calls.open(QIODevice::WriteOnly));
        QVERIFY(calls.setPermissions(calls.permissions() | QFile::WriteOther));
        calls.close();

        QProcess setup;
        startSetup(setup, bin.path(), withSudo, QStringLiteral("deps"));
        QVERIFY2(setup.waitForFinished(20000), qPrintable(setup.errorString()));
        const QString err = QString::fromLocal8Bit(setup.readAllStandardError());
        if (setup.exitCode() == 126 && err.contains(QLatin1String("Permission denied")))
            QSKIP("the user nobody cannot reach the source tree");
        QCOMPARE(setup.exitStatus(), QProcess::NormalExit);
        QVERIFY2(setup.exitCode() == 0, qPrintable(err));

        QVERIFY(calls.open(QIODevice::ReadOnly));
        QStringList said = QString::fromLocal8Bit(calls.readAll()).trimmed().split(u'\n');
        QCOMPARE(said.removeAll(QStringLiteral("sudo")), withSudo ? 3 : 0);
        QCOMPARE(said.size(), 3);
        QCOMPARE(said.at(0), QStringLiteral("apt-get update"));
        QCOMPARE(said.at(1), QStringLiteral("apt-get build-dep -y --no-install-recommends ./"));
        QVERIFY2(
            said.at(2).startsWith(QLatin1String("apt-get install -y --no-install-recommends ")) &&
                said.at(2).split(u' ').contains(QLatin1String("git")),
            qPrintable(said.at(2)));
    }
};

QTEST_GUILESS_MAIN(TestSetupScript)
#include "tst_setupscript.moc"
