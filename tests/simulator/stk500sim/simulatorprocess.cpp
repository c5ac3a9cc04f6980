/*
 * Runs the simulator as a child process and deals with it through files in a temporary directory,
 * its standard output and a termination request. start() writes the flash image if there is one,
 * launches the program and blocks until a line with the pty's path arrives. stop() belongs after a
 * successful start(): it ends the process and reads back the image written on the way out. Both
 * leave the reason for a failure in m_error.
 */
#include "simulatorprocess.h"

#include <QDeadlineTimer>
#include <QFile>

namespace {
constexpr int startTimeoutMs = 10000;
constexpr int stopTimeoutMs = 10000;
} // namespace

SimulatorProcess::~SimulatorProcess()
{
    // Still running here means stop() was not reached, for instance because a failed check left
    // the test early.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(stopTimeoutMs);
    }
}

QString SimulatorProcess::program()
{
    return QStringLiteral(STK500SIM_PATH);
}

bool SimulatorProcess::start(const QByteArray &flashImage)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return false;
    }
    QStringList arguments{QStringLiteral("--die-with-parent"), QStringLiteral("--flash-out"),
                          m_dir.filePath(QStringLiteral("flash-out.bin"))};
    if (!flashImage.isEmpty()) {
        QFile in(m_dir.filePath(QStringLiteral("flash-in.bin")));
        if (!in.open(QIODevice::WriteOnly) || in.write(flashImage) != flashImage.size()) {
            m_error = in.errorString();
            return false;
        }
        // in is closed at the end of this block, so the image is flushed before the simulator
        // starts.
        arguments << QStringLiteral("--flash-in") << in.fileName();
    }
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program(), arguments);
    if (!m_process.waitForStarted(startTimeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }
    const QDeadlineTimer deadline(startTimeoutMs);
    // A read may bring only part of the line, so waiting goes on under one deadline for the whole
    // announcement.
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
    m_process.terminate();
    if (!m_process.waitForFinished(stopTimeoutMs) ||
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
