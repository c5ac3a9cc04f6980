#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>

class QPlainTextEdit;
class QThread;
class UploadConsole;
class UploadStream;

// Runs avrdude children and hands their merged output, chunk by chunk, to the upload
// console. Lives on the main thread and is called only there; the children and their
// pipes live on the runner's own low-priority thread, which alone reads them.
//
// Each chunk reaches textRead() on the main thread; once every receiver of it has
// returned (the console has appended it), the upload's next chunk may come, so the
// chunks of one upload keep their order while those of several uploads interleave.
//
// A child that cannot be started is reported once, naming the program and the reason:
// by startFailed(), one line in the console and one in the system log. Destroying the runner terminates the children still running and, if
// they do not stop within a second, kills them.
class UploadRunner : public QObject
{
    Q_OBJECT
public:
    explicit UploadRunner(QObject *parent = nullptr);
    ~UploadRunner() override;

    // The background thread on which children's output is read.
    QThread *backgroundThread() const { return m_thread; }

    // The console that shows the output and the runner's own notices; none shows nothing.
    void setConsole(QPlainTextEdit *console);

    // One child per call; several may run at once. Returns the upload's number.
    int start(const QString &program, const QString &workingDirectory,
              const QStringList &arguments);

    // Uploads whose output has not ended yet.
    int uploadsInProgress() const { return int(m_streams.size()); }

    // Appends one line of our own (not the child's) to the console.
    void appendNotice(const QString &line);

signals:
    void textRead(int upload, const QString &text);
    void startFailed(int upload, const QString &message);
    void finished(int upload);

private:
    void shutDownStreams();

    QThread *m_thread = nullptr;
    QObject *m_threadContext = nullptr; // lives on m_thread; parent of every stream
    UploadConsole *m_console = nullptr;
    QHash<int, UploadStream *> m_streams; // only touched on the main thread
    int m_lastUpload = 0;
};
