/*
 * Passes each line to the installed sink or, when that is empty, to syslog and stderr.
 */
#include "systemlog.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <syslog.h>

namespace {

QMutex sinkMutex;
LogSink installedSink;

void writeToSystem(const QString &line)
{
    static const bool opened = [] {
        openlog("dereriv", LOG_PID, LOG_USER);
        return true;
    }();
    Q_UNUSED(opened);
    const QByteArray utf8 = line.toUtf8();
    syslog(LOG_NOTICE, "%s", utf8.constData());
    std::fprintf(stderr, "dereriv: %s\n", utf8.constData());
    std::fflush(stderr);
}

} // namespace

void systemLog(const QString &line)
{
    LogSink sink;
    {
        // The sink is copied under the lock but called outside it, so it may itself log or replace
        // the sink without deadlocking.
        QMutexLocker lock(&sinkMutex);
        sink = installedSink;
    }
    if (sink)
        sink(line);
    else
        writeToSystem(line);
}

LogSink setLogSink(LogSink sink)
{
    QMutexLocker lock(&sinkMutex);
    // After the swap the parameter holds the previous sink.
    std::swap(installedSink, sink);
    return sink;
}
