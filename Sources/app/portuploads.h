#pragma once

#include "uploadlock.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>

class QPlainTextEdit;
class SerialPort;
class UploadConsole;
class UploadRunner;

// The uploads that run, at most one per port (by device path), in the order they
// started: which port each one writes, the machine-wide lock it holds, Stop, and why it
// ended. The children run through an UploadRunner of its own. While an upload runs its
// port reads nothing, so that it takes none of the board's replies from avrdude; once the
// upload has ended, the port reads again and the lock is let go. Main thread only.
class PortUploads : public QObject
{
    Q_OBJECT
public:
    // Why an upload ended, as far as we know: avrdude's own end is told by avrdude.
    enum class Ending { ByItself, Stopped, PortRemoved };
    Q_ENUM(Ending)

    explicit PortUploads(QObject *parent = nullptr);
    // The children end before their locks go: no other copy of Dereriv may start on a
    // board that one of ours may still be writing.
    ~PortUploads() override;

    UploadRunner *runner() const { return m_runner; }

    // The view that shows every upload's output from now on; none shows nothing.
    void setConsole(QPlainTextEdit *view);

    // The lock is the port's, held until the upload has ended.
    void start(SerialPort *port, UploadLock lock, const QString &program,
               const QString &workingDirectory, const QStringList &arguments);

    // It counts as running until its child has exited and all of its output is shown.
    bool isRunningOn(const QString &path) const;
    // The ports being written, by name, in the order their uploads started.
    QStringList portNames() const;

    // Asks the upload to the port to end, if one runs. An unplug says more than a later
    // Stop of the same upload, and is what ended() tells, unless avrdude still exits
    // with status 0: an unplug asks avrdude to end removalGraceMs later.
    void stop(const QString &path, Ending why);
    void stopAll(Ending why);

    // Once a port of ours has closed, the uploads whose lock it held take it themselves.
    void retakeLocks();

signals:
    void startFailed(const QString &reason);
    // After the upload's lock has gone and its port reads again.
    void ended(const QString &portName, PortUploads::Ending why);

private:
    struct Upload
    {
        QString path;              // the port's device path when the upload started
        QString name;              // and its name
        QPointer<SerialPort> port; // to give the line back to when it ends
        UploadLock lock;
        Ending ending = Ending::ByItself;
    };

    void finished(int upload, bool succeeded);

    static constexpr int removalGraceMs = 1000;

    UploadRunner *m_runner = nullptr;
    UploadConsole *m_console = nullptr; // a child of this, while a view is set
    std::map<int, Upload> m_uploads;    // by the runner's number, so in the order they started
};
