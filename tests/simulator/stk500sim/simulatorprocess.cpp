/*
 * Runs the simulator as a child process and exchanges flash images with it through files in a
 * temporary directory. start() writes the initial image, builds the command line and returns once
 * the child has printed its pty path, which is where a client connects. stop() ends the child and
 * reads back the flash it wrote on exit, so the result exists only after a normal exit. Failures
 * leave their text in m_error.
 */
#include "simulatorprocess.h"

#include <QDeadlineTimer>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr int startTimeoutMs = 10000;
constexpr int stopTimeoutMs = 10000;
} // namespace

SimulatorProcess::~SimulatorProcess()
{
    // A child still running here is killed outright, so it writes no flash image; only stop()
    // collects one.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(stopTimeoutMs);
    }
}

QString SimulatorProcess::program()
{
    return QStringLiteral(STK500SIM_PATH);
}

bool SimulatorProcess::start(const QByteArray &flashImage, const Options &options)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    QStringList arguments{QStringLiteral("--die-with-parent"), QStringLiteral("--flash-out"),
                          m_dir.filePath(QStringLiteral("flash-out.bin"))};
    if (!flashImage.isEmpty()) {
        // Closed at the end of this block, which flushes the image to disk before the child starts
        // reading it.
        QFile in(m_dir.filePath(QStringLiteral("flash-in.bin")));
        if (!in.open(QIODevice::WriteOnly) || in.write(flashImage) != flashImage.size()) {
            m_error = in.errorString();
            return false;
        }
        arguments << QStringLiteral("--flash-in") << in.fileName();
    }
    if (options.board == Board::Caterina)
        arguments << QStringLiteral("--board") << QStringLiteral("caterina");
    if (options.exitAfterLeave)
        arguments << QStringLiteral("--exit-after-leave");
    if (options.idleExitMs >= 0)
        arguments << QStringLiteral("--idle-exit-ms") << QString::number(options.idleExitMs);
    if (options.ptyMaster >= 0) {
        // The simulator finds it as descriptor 3, which dup2() leaves open across exec.
        arguments << QStringLiteral("--pty-fd") << QStringLiteral("3");
        const int master = options.ptyMaster;
        // Runs in the child between fork and exec, so the caller's descriptors stay as they are.
        // When the master already is 3, dup2(3, 3) would change nothing and leave close-on-exec
        // set, hence the explicit clearing.
        m_process.setChildProcessModifier([master] {
            if (master == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(master, 3);
        });
    }
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program(), arguments);
    if (!m_process.waitForStarted(startTimeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }
    // One deadline covers the whole wait, so output arriving in pieces doesn't extend it.
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
            m_error = QStringLiteral("stk500sim announced no pty");
            return false;
        }
    }
    m_ptyPath = QString::fromLocal8Bit(m_process.readLine().trimmed());
    return true;
}

QByteArray SimulatorProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        // SIGTERM makes the simulator leave its loop and write flash-out.bin; one that has already
        // exited by itself has done so too.
        m_process.terminate();
        m_process.waitForFinished(stopTimeoutMs);
    }
    if (m_process.state() != QProcess::NotRunning ||
        m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0) {
        m_error = QStringLiteral("stk500sim did not end cleanly: %1").arg(m_process.errorString());
        return {};
    }
    QFile out(m_dir.filePath(QStringLiteral("flash-out.bin")));
    if (!out.open(QIODevice::ReadOnly)) {
        m_error = out.errorString();
        return {};
    }
    return out.readAll();
}
