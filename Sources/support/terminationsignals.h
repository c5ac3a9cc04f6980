#pragma once

#include "uniquefd.h"

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (logout, kill, Ctrl+C) end the application as closing its
// window does, without asking: QCoreApplication::exit(0) from the event loop, so the
// usual teardown runs and no avrdude is left behind. The handler only writes the
// signal's number into a pipe that a QSocketNotifier watches.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    // One per process, on the main thread, once the application object exists. A signal
    // the process was started with ignored (nohup) stays ignored.
    explicit TerminationSignals(QObject *parent = nullptr);
    // The handler stays until the process ends: the quit is under way by then, and the
    // default action would let a second signal kill the teardown (status 143).
    ~TerminationSignals() override;

signals:
    // On the main thread, just before the quit is asked for; each is logged too.
    void received(int signalNumber);

private:
    void readPipe();

    UniqueFd m_readEnd;
    UniqueFd m_writeEnd;
    QSocketNotifier *m_notifier = nullptr;
};
