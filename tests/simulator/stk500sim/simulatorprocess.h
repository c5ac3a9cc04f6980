#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// One run of stk500sim, the simulated ATmega328P board on a pty. start() returns once
// the board answers on ptyPath(); stop() ends it and returns the flash it holds then.
// Blocking, for tests and benchmarks on the main thread. The simulator ends with us.
class SimulatorProcess
{
public:
    SimulatorProcess() = default;
    ~SimulatorProcess();

    static QString program();

    // An empty flashImage leaves the flash erased (all 0xFF).
    bool start(const QByteArray &flashImage = {});
    QString ptyPath() const { return m_ptyPath; }
    // Why start() or stop() failed, for the test's message.
    QString errorString() const { return m_error; }

    // Null when the simulator did not end cleanly or wrote no image.
    QByteArray stop();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_ptyPath;
    QString m_error;
};
