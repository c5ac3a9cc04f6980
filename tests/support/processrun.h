#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A helper program run to its end: its exit code, -1 when it crashed, never started or
// was killed at the time-out, and what it wrote, with standard error merged in, or a
// line that says why there is no exit code.
struct ProcessRun
{
    int exitCode = -1;
    QString output;
};

// Closes the started program's input and waits for its end; one still running after
// timeoutMs is killed. Its channels should be merged, or its errors are not seen.
inline ProcessRun finish(QProcess &process, int timeoutMs)
{
    process.closeWriteChannel();
    ProcessRun run;
    if (!process.waitForFinished(timeoutMs)) {
        run.output =
            QStringLiteral("%1 did not finish: %2\n").arg(process.program(), process.errorString());
        process.kill();
        process.waitForFinished();
    }
    run.output += QString::fromLocal8Bit(process.readAll());
    if (process.exitStatus() == QProcess::NormalExit && process.error() != QProcess::FailedToStart)
        run.exitCode = process.exitCode();
    return run;
}

inline ProcessRun runProcess(const QString &program, const QStringList &arguments, int timeoutMs,
                             const QString &workingDirectory = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    return finish(process, timeoutMs);
}
