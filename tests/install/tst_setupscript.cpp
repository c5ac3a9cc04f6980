// scripts/setup.sh as a user meets it on a minimal Debian: not root, no sudo, the
// packages not there. It must say in one line what to do and stop, not fail halfway.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class TestSetupScript : public QObject
{
    Q_OBJECT

private slots:
    void withoutSudoSaysWhatToDo()
    {
        // A PATH with only what the script needs to find out what is missing: no sudo,
        // no apt-get, no dpkg tools.
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        QFile::setPermissions(bin.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                              | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
                                              | QFile::ExeGroup);
        for (const QString &tool : {QStringLiteral("bash"), QStringLiteral("dirname"),
                                    QStringLiteral("id"), QStringLiteral("grep")}) {
            const QString path = QStandardPaths::findExecutable(tool);
            QVERIFY2(!path.isEmpty(), qPrintable(tool));
            QVERIFY(QFile::link(path, bin.filePath(tool)));
        }
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), bin.path());
        const QString script = QStringLiteral(DERERIV_SOURCE_DIR "/scripts/setup.sh");
        QProcess setup;
        setup.setProcessEnvironment(environment);
        if (geteuid() == 0) // as a user who is not root
            setup.start(QStringLiteral("/usr/bin/setpriv"),
                        {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                         QStringLiteral("--clear-groups"), script, QStringLiteral("test")});
        else
            setup.start(script, {QStringLiteral("test")});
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
};

QTEST_GUILESS_MAIN(TestSetupScript)
#include "tst_setupscript.moc"
