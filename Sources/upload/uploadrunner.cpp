#include "uploadrunner.h"

#include "uploadstream.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

UploadRunner::UploadRunner(QObject *parent)
    : QObject(parent), m_thread(new QThread(this)), m_threadContext(new QObject)
{
    m_thread->setObjectName(QStringLiteral("bgQueue"));
    // QThread's priorities mean nothing under SCHED_OTHER; a nice value does, and on
    // Linux it belongs to the one thread whose id is given, so it is set from inside.
    // A child forked from this thread would start with the same nice value and could
    // not lower it again, which is why children are forked from the main thread.
    // Relative to this thread's nice value now, which is where the user started the
    // application, however late the thread starts: `nice -n 5 dereriv` reads at 15, and
    // 19 is as low as it goes.
    errno = 0;
    std::optional<int> niceHere = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    if (errno != 0)
        niceHere.reset();
    connect(
        m_thread, &QThread::started, m_thread,
        [niceHere] {
            if (niceHere)
                ::setpriority(PRIO_PROCESS, id_t(::gettid()),
                              std::min(*niceHere + backgroundNiceStep, 19));
        },
        Qt::DirectConnection);
    m_threadContext->moveToThread(m_thread);
}

UploadRunner::~UploadRunner()
{
    // Never started, it has no stream to end, and nothing would run the call.
    if (m_thread->isRunning())
        shutDownStreams();
    m_thread->quit();
    m_thread->wait();
    delete m_threadContext;
}

QThread *UploadRunner::backgroundThread()
{
    startThread();
    return m_thread;
}

void UploadRunner::startThread()
{
    if (!m_thread->isRunning())
        m_thread->start();
}

void UploadRunner::shutDownStreams()
{
    // A child still writing flash when the application quits is asked to stop, and
    // killed if it does not within a second: its output has nowhere to go any more,
    // and the window must not hang after it has closed.
    QMetaObject::invokeMethod(
        m_threadContext,
        [this] {
            const QList<UploadStream *> streams = m_threadContext->findChildren<UploadStream *>();
            for (UploadStream *stream : streams) {
                stream->disconnect(this);
                stream->terminate();
            }
            const QDeadlineTimer deadline(1000);
            for (UploadStream *stream : streams)
                stream->waitForExit(deadline);
            qDeleteAll(streams);
        },
        Qt::BlockingQueuedConnection);
    m_streams.clear();
}

void UploadRunner::stop(int upload)
{
    if (UploadStream *stream = m_streams.value(upload))
        QMetaObject::invokeMethod(stream, &UploadStream::stop);
}

int UploadRunner::start(const QString &program, const QString &workingDirectory,
                        const QStringList &arguments)
{
    startThread();
    const int upload = ++m_lastUpload;
    auto *stream = new UploadStream(program, workingDirectory, arguments);
    m_streams.insert(upload, stream);

    connect(stream, &UploadStream::textRead, this, [this, upload, stream](const QString &text) {
        emit textRead(upload, text);
        // Shown: only now may the next chunk of this upload come.
        QMetaObject::invokeMethod(stream, &UploadStream::readNext);
    });
    connect(stream, &UploadStream::startFailed, this,
            [this, upload](const QString &reason) { emit startFailed(upload, reason); });
    connect(stream, &UploadStream::finished, this, [this, upload] {
        if (UploadStream *ended = m_streams.take(upload))
            ended->deleteLater();
        emit finished(upload);
    });
    // Forked here, the child has the application's priority, not the upload thread's,
    // and its parent-death signal is tied to the main thread, which lasts as long as the
    // process. The stream, its QProcess and that one's pipe and state notifiers then go
    // to the upload thread before this thread's event loop runs again, so not one byte
    // of the child's is read here.
    stream->start();
    stream->moveToThread(m_thread);
    QMetaObject::invokeMethod(m_threadContext,
                              [this, stream] { stream->setParent(m_threadContext); });
    return upload;
}
