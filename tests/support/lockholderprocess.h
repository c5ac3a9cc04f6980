#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <sys/types.h>

// The tests' lockholder (tests/upload), holding a board's upload lock, or not, until it
// is ended: another program, maybe another user's, in a network namespace of its own if
// asked. LOCKHOLDER is its path.
struct LockHolder
{
    QProcess process;
    QByteArray said; // its first line: "Held", "TakenElsewhere <pid>", "Unavailable <errno>"

    explicit LockHolder(const QStringList &arguments, bool ownNetwork = false)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Another user's copy opens real nodes only. umockdev's preload would reach for its
        // testbed's sockets, which the test's umask may keep from that user.
        if (arguments.contains(QStringLiteral("--user"))) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.remove(QStringLiteral("LD_PRELOAD"));
            process.setProcessEnvironment(environment);
        }
        if (ownNetwork) // unshare becomes lockholder, keeping its pid
            process.start(QStringLiteral("unshare"),
                          QStringList{QStringLiteral("--net"), QStringLiteral(LOCKHOLDER)} +
                              arguments);
        else
            process.start(QStringLiteral(LOCKHOLDER), arguments);
        if (process.waitForStarted() && process.waitForReadyRead(10000))
            said = process.readLine().trimmed();
    }
    ~LockHolder()
    {
        process.kill();
        process.waitForFinished();
    }
    pid_t pid() const { return pid_t(process.processId()); }
};

