#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

class QProcess;
class QTimer;

// One avrdude child and its merged stdout/stderr. Owns the QProcess and the one decoder
// of the stream, so a character split between two reads survives; bytes that are not
// UTF-8 show as U+FFFD. Made and started on the main thread, so that the child is
// forked from there, then moved with its QProcess to the upload thread before the main
// thread's event loop runs again: all reading, and every signal, happens there. Only
// its signals leave it. Whoever made it deletes it once finished() has come.
//
// One chunk in flight: after textRead, nothing more is read out until readNext() says
// the text has been shown; what the child writes meanwhile waits and comes with the next
// read. At the end of the stream (the child has exited and everything has been shown)
// it emits finished() once; nothing polls a closed pipe. A child that cannot be started
// gives startFailed() and then finished(), never from inside start().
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
