#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// One run of stk500sim, a simulated board on a pty (an Uno's optiboot unless told
// otherwise). start() returns once the board answers on ptyPath(); stop() ends it and
// returns the flash it holds then. Blocking, for tests and benchmarks on the main
// thread. The simulator ends with us.
class SimulatorProcess
{
public:
    enum class Board { Optiboot, Caterina };
    struct Options
    {
        Board board = Board::Optiboot;
        // A pty master to answer on (e.g. a umockdev node's far end) instead of a new
        // pty; the simulator gets a copy of it.
        int ptyMaster = -1;
        // The board ends by itself once the host has let it go, or after this long
        // without a byte (as Caterina starts its sketch after 8 s).
        bool exitAfterLeave = false;
        int idleExitMs = -1;
    };

    SimulatorProcess() = default;
    ~SimulatorProcess();

    static QString program();

    // An empty flashImage leaves the flash erased (all 0xFF).
    bool start(const QByteArray &flashImage, const Options &options);
    bool start(const QByteArray &flashImage = {}) { return start(flashImage, Options()); }
    QString ptyPath() const { return m_ptyPath; }
    // For its finished() signal, when the board may end by itself.
    const QProcess &process() const { return m_process; }
    // Why start() or stop() failed, for the test's message.
    QString errorString() const { return m_error; }

    // Null when the simulator did not end cleanly or wrote no image. Also after it ended
    // by itself.
    QByteArray stop();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_ptyPath;
    QString m_error;
};
