#pragma once

#include "uniquefd.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

class QProcess;
class QSocketNotifier;
class QTimer;

// One avrdude child and its merged stdout/stderr, read through one decoder for the
// whole stream (a character split between two reads survives; non-UTF-8 shows as
// U+FFFD). Made and started on the main thread, so that the child is forked there and
// gets SIGKILL when that thread ends (the kernel ties the parent-death signal to the
// forking thread); then moved with its QProcess to the upload thread, where all reading
// and every signal happen.
//
// Reading follows display: after textRead nothing is read until readNext(), so a child
// that writes faster than the window draws is held back by its full pipe, and we hold
// one chunk of its output. QProcess reads eagerly into a buffer without a bound, so it
// only starts and reaps the child here; the stream makes the pipe and reads it behind a
// socket notifier that is on only while it waits for more. What the pipe holds at the
// child's exit is shown; what a grandchild writes after that is not waited for.
class UploadStream : public QObject
{
    Q_OBJECT
public:
    // Each chunk costs a repaint of the console: a flood comes in large chunks, capped
    // so that one append with its repaint stays well under 50 ms.
    static constexpr qint64 maximumChunkBytes = 256 * 1024;
    // The pipe is asked to hold one chunk; the kernel's 64 KiB serves if it refuses.
    static constexpr int pipeBytes = int(maximumChunkBytes);
    static constexpr int killAfterMs = 2000;

    UploadStream(const QString &program, const QString &workingDirectory,
                 const QStringList &arguments, QObject *parent = nullptr);
    // Kills a child still running, waiting up to a second for it.
    ~UploadStream() override;

    // Running → Stopping (SIGTERM, SIGKILL after killAfterMs) → Draining (the child has
    // exited; its last output is still being shown) → Ended.
    enum class State { NotStarted, Running, Stopping, Draining, Ended };
    State state() const { return m_state; }

    // Main thread, once. A child that cannot start gives startFailed() then finished(),
    // from the event loop, never from inside start().
    void start();
    // Upload thread: the last textRead has been shown; the next may come.
    void readNext();
    // Upload thread: the user's stop. SIGTERM, SIGKILL after killAfterMs; the output
    // still comes to its end. Does nothing unless Running.
    void stop();
    // Quitting, from the thread the stream is on: SIGTERM now, and SIGKILL if the child
    // has not exited by the deadline (waitForExit blocks until then).
    void terminate();
    void waitForExit(QDeadlineTimer deadline);
    // Upload thread, once the window is gone: from now on the output goes to the log,
    // line by line and named by the port, and is read as fast as the child writes it,
    // with no readNext() to wait for. endedAlone() tells how the child ended.
    void carryOnAlone();

    // Once finished() has come: the child ran and exited with status 0, which avrdude
    // does only when every operation it was given succeeded.
    bool succeeded() const { return m_succeeded; }

    // "-P<path>" of the child's arguments, by name.
    QString portName() const;

signals:
    // Never empty. Nothing more comes until readNext().
    void textRead(const QString &text);
    void startFailed(const QString &reason);
    // Once, at the end of the stream; whoever made the stream deletes it then.
    void finished();
    // Just before finished(), after carryOnAlone(): "avrdude exited with status 0".
    void endedAlone(const QString &how);

private:
    // What one read of the pipe gave; EINTR is retried inside.
    struct PipeRead
    {
        enum Result { Bytes, WouldBlock, End } result;
        QByteArray bytes;
    };
    // The pipe's read end is ours; the write end returned goes to the child. None, with
    // errno in *error, when there is no pipe.
    UniqueFd openPipe(int *error);
    // A writeEnd of -1 is never reached: the child is not started without a pipe.
    void setUpChild(int writeEnd);
    void deliver();
    void readWhileRunning();
    // After the child's exit: what the pipe held then, the decoder's tail, then the end.
    void drain();
    PipeRead readPipe(qint64 wanted) const;
    void show(const QString &text);
    qint64 bytesInPipe() const;
    void closePipe();
    void handleError();
    void handleExit();
    void end();
    void setState(State state);
    QString decode(QByteArray bytes);
    QString flushDecoder();
    void logAlone(const QString &text, bool last);
    QString howItEnded() const;

    QString m_program;
    QString m_workingDirectory;
    QStringList m_arguments;
    QProcess *m_process = nullptr;
    UniqueFd m_pipe; // the read end, non-blocking
    QSocketNotifier *m_readable = nullptr;
    // Once the child has exited: what the pipe still holds of what it wrote.
    qint64 m_lastBytes = 0;
    QTimer *m_pace = nullptr;
    QTimer *m_kill = nullptr;
    State m_state = State::NotStarted;
    QElapsedTimer m_sinceLastChunk;
    // A BOM the child writes is its text, not a marker to drop.
    QStringDecoder m_decoder{QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom};
    QByteArray m_pendingBytes;
    bool m_pendingCarriageReturn = false;
    bool m_inFlight = false;
    bool m_flushed = false;
    bool m_alone = false;
    bool m_succeeded = false;
    QString m_aloneLine; // the part of a line not yet logged
};
