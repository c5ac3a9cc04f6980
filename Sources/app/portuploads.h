#pragma once

#include "uploadjob.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QPlainTextEdit;
class SerialPort;
class SerialPortManager;
class UploadConsole;
class UploadRunner;

// The uploads that run, one UploadJob each, in the order they started: which port each
// one writes, Stop, and why it ended. Their children run through an UploadRunner of its
// own. A port is busy from the press until its job has ended: while its board is touched
// or waited for, and while avrdude writes it (the sketch's port and the bootloader's).
// Main thread only.
class PortUploads : public QObject
{
    Q_OBJECT
public:
    using Ending = UploadJob::Ending;

    // ports: the port list, which outlives this.
    explicit PortUploads(SerialPortManager *ports, QObject *parent = nullptr);
    // The children end before their holds go: no other copy of Dereriv may start on a
    // board that one of ours may still be writing.
    ~PortUploads() override;

    UploadRunner *runner() const { return m_runner; }

    // The view that shows every upload's output from now on; none shows nothing.
    void setConsole(QPlainTextEdit *view);

    // A job for the plan, begun at once.
    void start(UploadJob::Plan plan);

    // An upload runs on the port (as its sketch's or as the port avrdude writes).
    bool isBusy(const SerialPort *port) const;
    // The port is the sketch's of a touch, or of the upload that followed one.
    bool isTouchSketch(const SerialPort *port) const;
    // The ports being written or touched, by name, in the order their uploads started.
    QStringList portNames() const;

    // Asks the upload on the port to end, if one runs.
    void stop(const SerialPort *port, Ending why);
    void stopAll(Ending why);
    // The device at path has left: avrdude would write into a hung-up line, and on some
    // it spins there for minutes, keeping the port from the next upload once the board
    // is back. A touch's sketch leaving is the reset it waits for.
    void portLeft(const QString &path);
    // Says each upload whose hold was lost (see BoardHold::confirm()).
    void confirmHolds();

    // A touched board's sketch port come back among the arrivals as the board it was at
    // the press, or none; told once.
    SerialPort *returnedSketch(const QList<SerialPort *> &arrivals);
    // The user chose another port: the sketch's coming back selects nothing.
    void forgetReturningSketch() { m_returning = {}; }

signals:
    void startFailed(const QString &reason);
    // One sentence of an upload's own.
    void said(const QString &message);
    // Just before avrdude is started to the port (see UploadJob::flashing).
    void uploadStarting(const QString &portName);
    // A touched board came back in its bootloader (see UploadJob::bootloaderReached).
    void bootloaderReached();
    // After the upload's hold has gone and its port reads again; for a touched board,
    // with the sketch's port the user pressed Upload on.
    void ended(const QString &portName, UploadJob::Ending why);
    void touchedSketchLetGo(SerialPort *sketch);
    void runningUploadPortsChanged(const QStringList &ports);

private:
    UploadJob *jobOfUpload(int upload) const;
    void jobEnded(UploadJob *job);

    SerialPortManager *m_ports = nullptr;
    UploadRunner *m_runner = nullptr;
    UploadConsole *m_console = nullptr; // a child of this, while a view is set
    std::vector<std::unique_ptr<UploadJob>> m_jobs; // in the order they started
    struct Returning
    {
        QPointer<SerialPort> port;
        SerialPortInfo identity;
    };
    Returning m_returning;
    bool m_destroying = false;
};
