/*
 * Hands each line to the installed sink, or to syslog and stderr when there is none; one mutex
 * guards that sink.
 */
#include "systemlog.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <syslog.h>

namespace {

// Made at the first line, not before main().
struct Sink
{
    QMutex mutex;
    LogSink installed;
};

Sink &sinkState()
{
    static Sink instance;
    return instance;
}

void writeToSystem(const QString &line)
{
    static const bool opened = [] {
        openlog("dereriv", LOG_PID, LOG_USER);
        return true;
    }();
    Q_UNUSED(opened);
    const QByteArray utf8 = line.toUtf8();
    // Passed as an argument, so a % in the line stays text.
    syslog(LOG_NOTICE, "%s", utf8.constData());
    std::fprintf(stderr, "dereriv: %s\n", utf8.constData());
    std::fflush(stderr);
}

} // namespace

void systemLog(const QString &line)
{
    // Copied under the lock, called outside it: a sink may itself log or replace the sink without
    // deadlock.
    LogSink installed;
    {
        QMutexLocker lock(&sinkState().mutex);
        installed = sinkState().installed;
    }
    if (installed)
        installed(line);
    else
        writeToSystem(line);
}

LogSink setLogSink(LogSink sink)
{
    QMutexLocker lock(&sinkState().mutex);
    std::swap(sinkState().installed, sink);
    return sink;
}
