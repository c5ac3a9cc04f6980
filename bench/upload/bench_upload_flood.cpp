// A child writes a flood (4 GiB by default) as fast as it can, into the upload console
// through UploadRunner, to its end or until Stop. Prints the process's peak RSS, the
// longest gap of a 10 ms timer on the main thread (how long the window took to answer
// at worst), the console's speed, and after a Stop the time from Stop to the upload's
// end and to the console's last change.
//   bench_upload_flood [GiB, default 4] [stop after seconds, 0 or default: no Stop]
//                      [lines | unbroken, default lines: 64-byte lines, or no line break]
#include "uploadrunner.h"
#include "windowconsole.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextDocument>
#include <QTimer>

#include <cstdio>

namespace {

// A line of /proc/self/status, in MiB.
double statusMiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qint64 total = qint64((argc > 1 ? QByteArray(argv[1]).toDouble() : 4) * (1LL << 30));
    const double stopAfter = argc > 2 ? QByteArray(argv[2]).toDouble() : 0;
    const bool unbroken = argc > 3 && QByteArray(argv[3]) == "unbroken";

    WindowConsole view;

    UploadRunner runner;
    view.follow(runner);

    QElapsedTimer clock;
    qint64 shown = 0, lastChange = -1, stoppedAt = -1, endedAt = -1, maxGap = 0, lastTick = 0;
    qint64 gapsOver20 = 0, gapsOver50 = 0, ticks = 0;
    double rssAtStop = 0;
    QObject::connect(&runner, &UploadRunner::textRead,
                     [&](int, const QString &text) { shown += text.size(); });
    QObject::connect(view.document(), &QTextDocument::contentsChanged,
                     [&] { lastChange = clock.nsecsElapsed(); });

    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        maxGap = qMax(maxGap, now - lastTick);
        gapsOver20 += now - lastTick > 20000000;
        gapsOver50 += now - lastTick > 50000000;
        ++ticks;
        lastTick = now;
    });
    QObject::connect(&runner, &UploadRunner::finished, [&] {
        endedAt = clock.nsecsElapsed();
        // Long enough to see any change that still comes after the end.
        QTimer::singleShot(1000, &app, &QApplication::quit);
    });

    clock.start();
    tick.start();
    const int upload = runner.start(QStringLiteral(BENCHCHILD), QStringLiteral("."),
                                    {unbroken ? QStringLiteral("unbroken") : QStringLiteral("flood"),
                                     QString::number(total)});
    if (stopAfter > 0) {
        QTimer::singleShot(int(stopAfter * 1000), Qt::PreciseTimer, &app, [&] {
            stoppedAt = clock.nsecsElapsed();
            rssAtStop = statusMiB("VmRSS");
            runner.stop(upload);
        });
    }
    app.exec();

    const double flooding = double(stoppedAt >= 0 ? stoppedAt : endedAt) / 1e9;
    std::printf("child's output        %.2f GiB of %s%s\n", double(total) / (1LL << 30),
                unbroken ? "text without a line break" : "64-byte lines",
                stoppedAt >= 0 ? ", stopped" : "");
    std::printf("characters shown      %lld\n", (long long)shown);
    std::printf("console speed         %.1f MB/s (%.2f s)\n", double(shown) / 1e6 / flooding,
                flooding);
    std::printf("console holds         %d characters\n", view.document()->characterCount());
    std::printf("peak RSS              %.1f MiB (now %.1f MiB)\n", statusMiB("VmHWM"),
                statusMiB("VmRSS"));
    std::printf("longest timer gap     %.1f ms (10 ms timer; of %lld gaps, %lld over 20 ms, %lld "
                "over 50 ms)\n",
                double(maxGap) / 1e6, (long long)ticks, (long long)gapsOver20,
                (long long)gapsOver50);
    if (stoppedAt >= 0) {
        std::printf("RSS at Stop           %.1f MiB\n", rssAtStop);
        std::printf("Stop to end           %.1f ms\n", double(endedAt - stoppedAt) / 1e6);
        std::printf("Stop to last change   %.1f ms\n", double(lastChange - stoppedAt) / 1e6);
    }
    return endedAt >= 0 && (stoppedAt >= 0 || shown == total) ? 0 : 1;
}
