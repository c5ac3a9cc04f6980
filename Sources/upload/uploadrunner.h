#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>

class QThread;
class UploadStream;

// Runs avrdude children and hands their merged output on, chunk by chunk, in textRead. Lives on the
// main thread and is called only there. The children are forked from the main thread, so they run
// at the application's own priority; their pipes then live on the runner's own thread, which runs
// at a nice of 10 and alone reads them.
//
// The round trip of one upload's output: start() (main) makes an UploadStream, starts
// its child and moves the stream to the upload thread; the stream reads a chunk and
// decodes it there and sends textRead (upload thread → main); the runner emits
// textRead(upload, text), whose direct receivers (the console) show it, then tells the
// stream readNext() (main → upload thread), and only then is the next chunk read: what the child
// writes meanwhile waits in its pipe. So the chunks of one upload keep their order while those of
// several uploads interleave, and a child that writes faster than the console draws is held back by
// its pipe rather than piling up in memory. When the child has exited and its last chunk has been
// shown, the stream's finished (upload thread → main) becomes finished(upload), and the runner lets
// the stream go.
//
// A child that cannot be started is reported once, by startFailed() with the reason;
// finished() follows, both always after start() has returned the upload's number.
// Destroying the runner terminates the
// children still running and, if they do not stop within a second, kills them.
class UploadRunner : public QObject
{
    Q_OBJECT
public:
    explicit UploadRunner(QObject *parent = nullptr);
    ~UploadRunner() override;

    // The background thread on which children's output is read, this many nice steps
    // below the thread that made the runner.
    QThread *backgroundThread() const { return m_thread; }
    static constexpr int backgroundNiceStep = 10;

    // One child per call; several may run at once. Returns the upload's number.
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
    void finished(int upload);

private:
    void shutDownStreams();

    QThread *m_thread = nullptr;
    QObject *m_threadContext = nullptr; // lives on m_thread; parent of every stream
    // Running uploads. A stream is deleted only from here, after its finished(), so the
    // pointer stays good for calls queued to it until then.
    QHash<int, UploadStream *> m_streams;
    int m_lastUpload = 0;
};
