#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A helper program run to its end: its exit code, -1 when it crashed, never started or
// was killed at the time-out, and what it wrote, with standard error merged in unless
// asked otherwise, or a line that says why there is no exit code.
struct ProcessRun
{
    int exitCode = -1;
    QString output;
};

// Closes the started program's input and waits for its end; one still running after
// timeoutMs is killed, and the last of what it wrote is kept after the reason. Its
// channels should be merged, or its errors are not seen.
inline ProcessRun finish(QProcess &process, int timeoutMs)
{
    process.closeWriteChannel();
    ProcessRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.output = QStringLiteral("%1 did not finish: %2\n%3")
                         .arg(process.program(), process.errorString(),
                              QString::fromLocal8Bit(process.readAll().right(8000)));
        return run;
    }
    run.output = QString::fromLocal8Bit(process.readAll());
    if (process.exitStatus() == QProcess::NormalExit && process.error() != QProcess::FailedToStart)
        run.exitCode = process.exitCode();
    return run;
}

struct ProcessSetup
{
    QString workingDirectory;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    bool mergeErrors = true; // false: its standard error goes to the test's own
};

inline ProcessRun runProcess(const QString &program, const QStringList &arguments, int timeoutMs,
                             const ProcessSetup &setup = {})
{
    QProcess process;
    process.setProcessChannelMode(setup.mergeErrors ? QProcess::MergedChannels
                                                    : QProcess::ForwardedErrorChannel);
    process.setWorkingDirectory(setup.workingDirectory);
    process.setProcessEnvironment(setup.environment);
    process.start(program, arguments);
    return finish(process, timeoutMs);
}
