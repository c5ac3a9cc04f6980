#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>

// CPU time this process has used so far, all threads together: a thread that spins
// shows up here whatever it is doing.
inline double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// How many threads this process has, as /proc/self/status counts them; -1 if unread.
inline int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// The task directories (/proc/self/task/<tid>) of this process's threads. A thread that
// ends while the kernel lists them cuts that listing short at its place and hides the
// threads made after it (a port's reader, say), so a listing counts only when the
// thread count before and after it is its length.
inline QStringList threadTasks()
{
    QStringList found;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int before = threadCount();
        found.clear();
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            found << tasks.filePath(task);
        if (before == found.size() && threadCount() == before)
            break;
    }
    return found;
}

// The name of the thread at that task directory, empty once it has gone.
inline QByteArray threadName(const QString &task)
{
    QFile comm(task + QStringLiteral("/comm"));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// How many threads of this process carry the given name.
inline int threadsNamed(const QByteArray &name)
{
    int count = 0;
    for (const QString &task : threadTasks())
        count += threadName(task) == name;
    return count;
}

// The live (not yet ended) children of a process, by pid; with a name, only those whose
// command is that name (e.g. "avrdude").
inline QList<qint64> childProcesses(qint64 parent, const QByteArray &name = {})
{
    QList<qint64> children;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields.at(0) == "Z" || fields.at(1).toLongLong() != parent)
            continue;
        if (name.isEmpty() || line.mid(open + 1, close - open - 1) == name)
            children << pid;
    }
    return children;
}

// Gone for good: ended and reaped, or ended and handed to us (as the subreaper of what
// a child of ours orphans) and reaped now.
inline bool processGone(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
        return true;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The nice value of this process's thread with the given name, or -100 if there is none.
inline int niceOfThreadNamed(const QByteArray &name)
{
    for (const QString &task : threadTasks()) {
        if (threadName(task) != name)
            continue;
        QFile stat(task + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // After "(comm)": state is field 3 of stat(5), nice field 19.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 16 ? fields.at(16).toInt() : -100;
    }
    return -100;
}
