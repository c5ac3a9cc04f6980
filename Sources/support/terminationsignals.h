#pragma once

#include "uniquefd.h"

#include <QObject>

class QSocketNotifier;

// Ends the application as closing its window does when SIGTERM, SIGINT or SIGHUP
// arrives (logout, kill, Ctrl+C): QCoreApplication::exit(0) from the event loop, so the
// usual teardown runs and no avrdude is left behind, and no window is asked first. The handler itself only writes the
// signal's number into a pipe whose read end a QSocketNotifier watches. A signal the
// process was started with ignored (nohup) stays ignored.
//
// One per process, made on the main thread once the application object exists. The
// handler stays installed after the object has gone, until the process ends: by then
// the quit is under way (the event loop has ended and what is left of the teardown
// follows), so a signal has nothing more to ask for. Put back to the default, a second
// signal a few milliseconds after the first would kill the process in the middle of its
// teardown, with status 143. Each signal is logged as it is handled.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

signals:
    // On the main thread, just before the quit is asked for.
    void received(int signalNumber);

private:
    void readPipe();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    QSocketNotifier *m_notifier = nullptr;
};
