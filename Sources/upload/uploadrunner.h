#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>

class QThread;
class UploadStream;

// Runs avrdude children and hands their merged output on, chunk by chunk. Called on the
// main thread only. Children are forked there (so they run at the application's own
// priority); their pipes are read on the runner's own thread, at a nice of 10. That
// thread starts with the first upload, not before the window's first paint.
//
// The round trip of one chunk: the stream reads and decodes it on the upload thread and
// sends it to the main thread; the runner emits textRead(upload, text), whose direct
// receivers show it, then queues readNext() back to the stream, and only then is the
// next chunk read. So one upload's chunks keep their order, several uploads interleave,
// and a child that writes faster than the console draws waits on its pipe.
class UploadRunner : public QObject
{
    Q_OBJECT
public:
    explicit UploadRunner(QObject *parent = nullptr);
    // Terminates the children still running and kills those not gone within a second.
    ~UploadRunner() override;

    // Where children's output is read; owned by the runner, the same thread for its
    // life, started by the first upload or by this call. It runs backgroundNiceStep nice
    // steps below where the thread that made the runner was when it made it.
    QThread *backgroundThread();
    static constexpr int backgroundNiceStep = 10;

    // One child per call; several may run at once. Returns the upload's number, never
    // 0. A child that cannot start is told by startFailed() then finished(), both after
    // start() has returned.
    int start(const QString &program, const QString &workingDirectory,
              const QStringList &arguments);

    // Asks the upload's child to end (SIGTERM, then SIGKILL after two seconds). What it
    // still writes is shown, and finished() comes as for any end. Unknown or finished
    // uploads are ignored.
    void stop(int upload);

    // True until the upload's output has ended and finished() has been emitted.
    bool isRunning(int upload) const { return m_streams.contains(upload); }

signals:
    // A decoded chunk of the child's output. Receivers on the main thread, connected
    // directly, have it before the next chunk of that upload is read.
    void textRead(int upload, const QString &text);
    void startFailed(int upload, const QString &reason);
    // Once per upload, after its last textRead.
    void finished(int upload);

private:
    void startThread();
    void shutDownStreams();

    QThread *m_thread = nullptr;
    QObject *m_threadContext = nullptr; // lives on m_thread; parent of every stream
    // Running uploads. A stream is deleted only from here, after its finished(), so the
    // pointer stays good for calls queued to it until then.
    QHash<int, UploadStream *> m_streams;
    int m_lastUpload = 0;
};
