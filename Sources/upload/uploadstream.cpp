#include "uploadstream.h"

#include "chunkpacing.h"
#include "systemlog.h"
#include "visibletext.h"

#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

UploadStream::UploadStream(const QString &program, const QString &workingDirectory,
                           const QStringList &arguments, QObject *parent)
    : QObject(parent), m_program(program), m_workingDirectory(workingDirectory),
      m_arguments(arguments)
{
}

UploadStream::~UploadStream()
{
    closePipe();
    if (!m_process)
        return;
    // Nothing of a dying stream may reach its own slots.
    m_process->disconnect(this);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

void UploadStream::start()
{
    if (m_state != State::NotStarted)
        return;
    m_pace = new QTimer(this);
    m_pace->setSingleShot(true);
    connect(m_pace, &QTimer::timeout, this, &UploadStream::deliver);
    m_kill = new QTimer(this);
    m_kill->setSingleShot(true);
    connect(m_kill, &QTimer::timeout, this, [this] { m_process->kill(); });
    m_process = new QProcess(this);
    int pipeError = 0;
    UniqueFd writeEnd = openPipe(&pipeError);
    setUpChild(writeEnd.get());
    connect(m_process, &QProcess::errorOccurred, this, &UploadStream::handleError);
    connect(m_process, &QProcess::finished, this, &UploadStream::handleExit);
    setState(State::Running);
    if (!writeEnd) {
        // No pipe, no child: told from the event loop like any refused start.
        QMetaObject::invokeMethod(
            this,
            [this, reason = QString::fromLocal8Bit(::strerror(pipeError))] {
                emit startFailed(reason);
                end();
            },
            Qt::QueuedConnection);
        return;
    }
    m_process->start(m_program, m_arguments, QIODevice::ReadOnly);
    // The child has its copies now (or there is no child): the end of the stream comes
    // when the child's copies close, so ours goes at once.
    writeEnd.reset();
    // The first wait, on the thread the stream is on by then.
    QMetaObject::invokeMethod(this, &UploadStream::deliver, Qt::QueuedConnection);
}

UniqueFd UploadStream::openPipe(int *error)
{
    // Both ends close on exec, so that no other child holds this one's pipe open; the
    // child's own stdout and stderr are copies made by dup2(), which do not.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        *error = errno;
        return UniqueFd();
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(ends[0], F_SETPIPE_SZ, pipeBytes);
    m_pipe.reset(ends[0]);
    m_readable = new QSocketNotifier(m_pipe.get(), QSocketNotifier::Read, this);
    m_readable->setEnabled(false);
    connect(m_readable, &QSocketNotifier::activated, this, [this] {
        m_readable->setEnabled(false);
        deliver();
    });
    return UniqueFd(ends[1]);
}

void UploadStream::setUpChild(int writeEnd)
{
    const pid_t parent = ::getpid();
    m_process->setChildProcessModifier([parent, writeEnd] {
        // Between fork and exec: only async-signal-safe calls. Should we have died
        // before prctl() took effect, no signal will come, so the child ends itself.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (::dup2(writeEnd, STDOUT_FILENO) < 0 || ::dup2(writeEnd, STDERR_FILENO) < 0)
            ::_exit(127);
    });
    // The child's stdout and stderr are set up by the modifier above; QProcess opens no
    // pipes of its own.
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    // avrdude gets the application's own standard input and environment.
    m_process->setInputChannelMode(QProcess::ForwardedInputChannel);
    m_process->setWorkingDirectory(m_workingDirectory);
}

void UploadStream::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (m_state != State::Stopping && m_kill)
        m_kill->stop();
}

void UploadStream::readNext()
{
    m_inFlight = false;
    deliver();
}

void UploadStream::stop()
{
    if (m_state != State::Running)
        return;
    setState(State::Stopping);
    m_process->terminate();
    m_kill->start(killAfterMs);
}

void UploadStream::terminate()
{
    if (m_process && m_process->state() != QProcess::NotRunning)
        m_process->terminate();
}

void UploadStream::waitForExit(QDeadlineTimer deadline)
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    if (!m_process->waitForFinished(int(qMax<qint64>(deadline.remainingTime(), 1))))
        m_process->kill();
}

qint64 UploadStream::bytesInPipe() const
{
    int bytes = 0;
    if (!m_pipe || ::ioctl(m_pipe.get(), FIONREAD, &bytes) < 0)
        return 0;
    return bytes;
}

void UploadStream::closePipe()
{
    delete m_readable;
    m_readable = nullptr;
    m_pipe.reset();
}

void UploadStream::deliver()
{
    if (m_state == State::Draining)
        drain();
    else if (m_state == State::Running || m_state == State::Stopping)
        readWhileRunning();
}

void UploadStream::readWhileRunning()
{
    while (!m_inFlight && (m_state == State::Running || m_state == State::Stopping) && m_pipe) {
        const qint64 available = bytesInPipe();
        const qint64 wait = ChunkPacing::waitMs(
            available, m_sinceLastChunk.isValid() ? m_sinceLastChunk.elapsed() : -1);
        if (wait > 0) {
            if (!m_pace->isActive())
                m_pace->start(int(wait));
            return;
        }
        // At least a byte, to learn of the end of the stream.
        const PipeRead read = readPipe(qBound<qint64>(1, available, maximumChunkBytes));
        switch (read.result) {
        case PipeRead::Bytes:
            show(decode(read.bytes));
            break;
        case PipeRead::WouldBlock:
            m_readable->setEnabled(true); // the one wait, until there is more
            return;
        case PipeRead::End:
            // The end comes with the child's exit, which is still to be reported.
            closePipe();
            return;
        }
    }
}

void UploadStream::drain()
{
    while (!m_inFlight && m_state == State::Draining) {
        if (m_pipe && m_lastBytes > 0) {
            const qint64 wanted =
                qMin(qBound<qint64>(1, bytesInPipe(), maximumChunkBytes), m_lastBytes);
            const PipeRead read = readPipe(wanted);
            if (read.result == PipeRead::Bytes) {
                m_lastBytes -= read.bytes.size();
                show(decode(read.bytes));
                continue;
            }
            if (read.result == PipeRead::End)
                closePipe();
            m_lastBytes = 0; // nothing more to come
        } else if (!m_flushed) {
            m_flushed = true;
            show(flushDecoder());
        } else {
            end();
        }
    }
}

UploadStream::PipeRead UploadStream::readPipe(qint64 wanted) const
{
    QByteArray bytes(wanted, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(m_pipe.get(), bytes.data(), size_t(wanted));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return {PipeRead::WouldBlock, {}};
        if (got <= 0)
            return {PipeRead::End, {}};
        bytes.truncate(got);
        return {PipeRead::Bytes, bytes};
    }
}

void UploadStream::show(const QString &text)
{
    // A chunk of only the first bytes of a character has no text yet: show nothing.
    if (text.isEmpty())
        return;
    if (m_alone) {
        logAlone(text, false);
        return;
    }
    m_inFlight = true;
    m_sinceLastChunk.start();
    emit textRead(text);
}

void UploadStream::handleError()
{
    if (m_process->error() != QProcess::FailedToStart)
        return; // a crash still ends with finished(), and its output is shown
    // QProcess refuses some starts (no program, no pipe, no fork) from inside its
    // start(), with our caller still on the stack and the stream not yet on the upload
    // thread. So a failure is told from the event loop, as when exec fails in the child.
    QMetaObject::invokeMethod(
        this,
        [this, reason = m_process->errorString()] {
            if (m_state == State::Ended)
                return;
            emit startFailed(reason);
            end();
        },
        Qt::QueuedConnection);
}

void UploadStream::handleExit()
{
    // Whatever the child wrote is in the pipe by now: that is shown, and no more.
    setState(State::Draining);
    m_lastBytes = bytesInPipe();
    m_pace->stop();
    if (m_readable)
        m_readable->setEnabled(false);
    deliver();
}

void UploadStream::end()
{
    if (m_state == State::Ended)
        return;
    closePipe();
    m_succeeded = m_process && m_process->error() != QProcess::FailedToStart &&
                  m_process->state() == QProcess::NotRunning &&
                  m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
    setState(State::Ended);
    if (m_alone) {
        logAlone(QString(), true);
        emit endedAlone(howItEnded());
    }
    emit finished();
}

void UploadStream::carryOnAlone()
{
    if (m_alone || m_state == State::Ended)
        return;
    m_alone = true;
    // The chunk in flight to the window is lost with it; reading goes on from here.
    m_inFlight = false;
    deliver();
}

QString UploadStream::portName() const
{
    for (const QString &argument : m_arguments)
        if (argument.startsWith(QLatin1String("-P")))
            return QFileInfo(argument.mid(2)).fileName();
    return {};
}

void UploadStream::logAlone(const QString &text, bool last)
{
    // A line without its end is still logged once it is this long.
    constexpr qsizetype longestLine = 1024;
    m_aloneLine += text;
    qsizetype start = 0;
    for (;;) {
        qsizetype end = m_aloneLine.indexOf(QLatin1Char('\n'), start);
        if (end < 0 && (last || m_aloneLine.size() - start >= longestLine))
            end = m_aloneLine.size();
        if (end < 0 || (end <= start && end == m_aloneLine.size()))
            break;
        const QString line = m_aloneLine.mid(start, end - start).trimmed();
        if (!line.isEmpty())
            systemLog(portName() + QStringLiteral(": ") + visibleText(line));
        start = end + 1;
    }
    m_aloneLine.remove(0, qMin(start, m_aloneLine.size()));
}

QString UploadStream::howItEnded() const
{
    if (!m_process || m_process->error() == QProcess::FailedToStart)
        return QStringLiteral("avrdude did not start");
    if (m_process->exitStatus() == QProcess::CrashExit)
        return QStringLiteral("avrdude was ended by a signal");
    return QStringLiteral("avrdude exited with status %1").arg(m_process->exitCode());
}

namespace {

// How many bytes at the end of bytes are the start of a UTF-8 character that the next
// read completes.
qsizetype incompleteTail(const QByteArray &bytes)
{
    for (qsizetype back = 1; back <= qMin<qsizetype>(3, bytes.size()); ++back) {
        const uchar byte = uchar(bytes.at(bytes.size() - back));
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: the lead is further back
        const qsizetype length = byte >= 0xC2 && byte <= 0xDF   ? 2
                                 : byte >= 0xE0 && byte <= 0xEF ? 3
                                 : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                : 0;
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

QString UploadStream::decode(QByteArray bytes)
{
    // Qt 6.4's decoder, when a character it holds from the last read turns out to be
    // broken, swallows the byte that follows it. So the cut-off start of a character is
    // kept back here and decoded together with the rest of it.
    bytes.prepend(m_pendingBytes);
    const qsizetype pending = incompleteTail(bytes);
    m_pendingBytes = bytes.right(pending);
    bytes.chop(pending);
    QString text = m_decoder.decode(bytes);
    // QTextCursor turns a lone CR into a line break, so a CR LF cut between two reads
    // would show as two: hold a trailing CR back until the next chunk.
    if (m_pendingCarriageReturn)
        text.prepend(QLatin1Char('\r'));
    m_pendingCarriageReturn = text.endsWith(QLatin1Char('\r'));
    if (m_pendingCarriageReturn)
        text.chop(1);
    return text;
}

QString UploadStream::flushDecoder()
{
    QString tail;
    if (m_pendingCarriageReturn)
        tail += QLatin1Char('\r');
    // The stream ended inside a character: its bytes show as U+FFFD.
    tail += QString::fromUtf8(m_pendingBytes);
    m_pendingCarriageReturn = false;
    m_pendingBytes.clear();
    return tail;
}
