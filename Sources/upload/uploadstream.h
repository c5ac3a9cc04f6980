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

// One avrdude child and its merged stdout/stderr. Owns the QProcess, the pipe the child
// writes into and the one decoder of the stream, so a character split between two reads
// survives; bytes that are not UTF-8 show as U+FFFD. Made and started on the main
// thread, so that the child is forked from there, then moved with its QProcess to the
// upload thread before the main thread's event loop runs again: all reading, and every
// signal, happens there. Only its signals leave it. Whoever made it deletes it once
// finished() has come.
//
// Reading follows display. After textRead, nothing more is read until readNext() says
// the text has been shown; what the child writes meanwhile waits in the pipe, and once
// the pipe is full the child's next write blocks. So a child that writes faster than the
// window can draw is slowed down by its pipe, and what we hold of its output is one
// chunk, whatever it writes. QProcess cannot do this: it reads a child's channels
// eagerly, everything there is each time the pipe wakes it, into a buffer without a
// bound (it has no read buffer size). So QProcess only starts, signals and reaps the
// child here, with its channels forwarded; the stream makes the pipe itself, the child
// modifier puts its write end on the child's stdout and stderr, and the stream reads
// the read end, behind a socket notifier that is on only while it waits for more.
//
// At the end of the stream (the child has exited and what it wrote before is shown) it
// emits finished() once; nothing polls a closed pipe. What the pipe holds when the child
// exits is its last output and is shown; anything written after that, by something
// that inherited the pipe from the child, is not waited for. A child that cannot be
// started gives startFailed() and then finished(), never from inside start().
//
// The child gets SIGKILL when the thread that forked it ends: the kernel ties the
// parent-death signal to the forking thread, not the process. Forked from the main
// thread, it so lives no longer than the application: a killed app leaves no avrdude
// writing to a board on its own.
class UploadStream : public QObject
{
    Q_OBJECT
public:
    // The most bytes one chunk carries. Each chunk costs a repaint of the console, so
    // a flood is taken in large chunks; the cap keeps one append with its repaint
    // well under 50 ms, so the window never seems to hang.
    static constexpr qint64 maximumChunkBytes = 256 * 1024;
    // Each chunk shown costs the main thread a layout of the console's last paragraph,
    // and avrdude writes its progress marks a byte at a time, hundreds a second against
    // a fast board. So a trickle of output is shown at most this often (a screen frame
    // is 16 ms), what comes in between with the next chunk; a flood, with a backlog of
    // at least tricklingBelowBytes, and the last chunk are never held.
    static constexpr int minimumChunkIntervalMs = 8;
    static constexpr qint64 tricklingBelowBytes = 4096;
    // The pipe is asked to hold one chunk, so that a flood fills whole chunks; the
    // kernel's default (64 KiB) serves if it refuses.
    static constexpr int pipeBytes = int(maximumChunkBytes);

    UploadStream(const QString &program, const QString &workingDirectory,
                 const QStringList &arguments, QObject *parent = nullptr);
    ~UploadStream() override;

    // Running → Stopping (SIGTERM, SIGKILL after killAfterMs) → Draining (the child has
    // exited; its last output is still being shown) → Ended.
    enum class State { NotStarted, Running, Stopping, Draining, Ended };

    static constexpr int killAfterMs = 2000;

    State state() const { return m_state; }

    void start();
    // The last chunk has been shown: the next may come.
    void readNext();
    // The user's stop: the child is asked to end, then killed; its output still comes.
    void stop();

    // Quitting: asks the child to stop, and kills it if it has not by the deadline.
    void terminate();
    void waitForExit(QDeadlineTimer deadline);

signals:
    void textRead(const QString &text);
    void startFailed(const QString &reason);
    void finished();

private:
    void deliver();
    qint64 bytesInPipe() const;
    void closePipe();
    void handleError();
    void handleExit();
    void end();
    void setState(State state);
    QString decode(QByteArray bytes);
    QString flushDecoder();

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
};
