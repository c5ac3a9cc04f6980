#pragma once

// A thread of this process as the kernel shows it under /proc/self/task (the port's
// reader, or a test's own): what it has read so far and whether it waits inside read(),
// without running the event loop.

#include "processprobes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>

#include <sys/syscall.h>

// The task directory of the one thread named "serial reader", or empty. A thread that
// was joined stays listed for a moment, so this waits until only one is left.
inline QString readerTask()
{
    const QDeadlineTimer deadline(10000);
    do {
        QStringList found;
        for (const QString &task : threadTasks()) {
            if (threadName(task) == "serial reader")
                found << task;
        }
        if (found.size() == 1)
            return found.first();
        QThread::msleep(1);
    } while (!deadline.hasExpired());
    return {};
}

// A counter of the thread's /proc io file (rchar, syscr); -1 once it has gone.
inline qint64 ioCountOf(const QString &task, const QByteArray &counter)
{
    QFile io(task + QStringLiteral("/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith(counter + ':'))
            return line.mid(counter.size() + 1).trimmed().toLongLong();
    }
    return -1;
}

// Bytes the thread's read() calls have returned, all told; -1 once it has gone.
inline qint64 bytesReadBy(const QString &task)
{
    return ioCountOf(task, "rchar");
}

// The thread's read() calls that have returned, whatever they returned (EAGAIN too).
inline qint64 readCallsBy(const QString &task)
{
    return ioCountOf(task, "syscr");
}

// Whether the thread is inside the read system call right now.
inline bool blockedInRead(const QString &task)
{
    QFile syscall(task + QStringLiteral("/syscall"));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    const QByteArray number = syscall.readAll().split(' ').value(0).trimmed();
    return number == QByteArray::number(SYS_read);
}
