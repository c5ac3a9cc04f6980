#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

// The tests' lockflood (tests/upload), run as the user nobody: that many flocks of
// another user's, held until it is ended. LOCKFLOOD is its path.
struct LockFlood
{
    QProcess process;
    QByteArray said; // its first line: "Held <count>"

    LockFlood(int count, const QString &file)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // umockdev's preload would reach for its testbed's sockets, which that user may
        // not open.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("LD_PRELOAD"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(LOCKFLOOD), {QStringLiteral("--user"),
                                                  QStringLiteral("65534"),
                                                  QString::number(count), file});
        if (process.waitForStarted() && process.waitForReadyRead(60000))
            said = process.readLine().trimmed();
    }
    // Waits for the locks to go: the next test must find /proc/locks short.
    ~LockFlood()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(90000))
            process.kill();
        process.waitForFinished();
    }
};
