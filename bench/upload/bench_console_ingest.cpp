// How fast the upload console takes a flood of output, and whether its cost per chunk
// stays flat as the console grows. Prints overall speed, last-quarter/first-quarter
// speed ratio and the longest gap of a 10 ms timer on the main thread during the flood.
#include "uploadrunner.h"
#include "windowconsole.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

// Runs a child that writes a flood of the given size through the runner into the console, while
// the main thread's event loop delivers both the text and a 10 ms timer. One clock, started just
// before the child, stamps chunks, quarter marks and ticks, so they compare directly. The figures
// are worked out after the runner's finished signal ends the loop.
int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform while being constructed; a value
    // already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qint64 total = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 64) * 1024 * 1024;

    WindowConsole view;

    UploadRunner runner;
    view.follow(runner);

    QElapsedTimer clock;
    qint64 received = 0, chunks = 0;
    // Entry 0 stays 0, the clock's start, so the first quarter also includes launching the child.
    qint64 quarterAt[5] = {};
    int nextQuarter = 1;
    struct Chunk
    {
        qint64 at = 0;
        qint64 size = 0;
    };
    std::vector<Chunk> chunkLog;
    QObject::connect(&runner, &UploadRunner::textRead, [&](int, const QString &text) {
        received += text.size();
        ++chunks;
        chunkLog.push_back({clock.nsecsElapsed(), text.size()});
        // A loop, since one large chunk can pass several marks. For 64 MiB the marks lie 16777216
        // apart.
        while (nextQuarter <= 4 && received >= nextQuarter * total / 4)
            quarterAt[nextQuarter++] = clock.nsecsElapsed();
    });

    QTimer tick;
    tick.setInterval(10);
    qint64 lastTick = 0, maxGap = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // A busy main thread delays the tick, so the gap shows the stall; an idle one still gives
        // about 10 ms.
        const qint64 now = clock.nsecsElapsed();
        maxGap = qMax(maxGap, now - lastTick);
        lastTick = now;
    });
    QObject::connect(&runner, &UploadRunner::finished, &app, &QApplication::quit);

    clock.start();
    tick.start();
    runner.start(QStringLiteral(BENCHCHILD), QStringLiteral("."),
                 {QStringLiteral("flood"), QString::number(total)});
    app.exec();
    const qint64 elapsed = clock.nsecsElapsed();

    const double seconds = double(elapsed) / 1e9;
    const double first = double(quarterAt[1] - quarterAt[0]);
    const double last = double(quarterAt[4] - quarterAt[3]);
    std::printf("bytes shown          %lld of %lld\n", (long long)received, (long long)total);
    std::printf("chunks               %lld (mean %.0f bytes)\n", (long long)chunks,
                chunks ? double(received) / double(chunks) : 0.0);
    std::printf("overall              %.1f MB/s (%.2f s)\n", double(received) / 1e6 / seconds,
                seconds);
    std::printf("quarters             %.2f %.2f %.2f %.2f s\n", first / 1e9,
                double(quarterAt[2] - quarterAt[1]) / 1e9,
                double(quarterAt[3] - quarterAt[2]) / 1e9, last / 1e9);
    // Quarters are equal in size, so times invert into speeds: 0.5 s first and 1 s last give 0.50.
    // If the last mark was never reached, its time is 0, the difference is not positive and 0 is
    // printed.
    std::printf("last/first speed     %.2f (quarters' wall time)\n", last > 0 ? first / last : 0.0);
    // The same from the median chunk of each quarter, which a passing load spike on a
    // shared machine does not sway.
    auto medianSpeed = [&](qint64 from, qint64 to) {
        std::vector<double> speeds;
        // Starts at 1 because a chunk's speed needs the arrival time of the one before.
        for (size_t i = 1; i < chunkLog.size(); ++i)
            if (chunkLog[i].at > from && chunkLog[i].at <= to)
                speeds.push_back(double(chunkLog[i].size) /
                                 double(chunkLog[i].at - chunkLog[i - 1].at));
        if (speeds.empty())
            return 0.0;
        // Puts only the middle value in place, the upper one for an even count: index 2 of 4.
        std::nth_element(speeds.begin(), speeds.begin() + speeds.size() / 2, speeds.end());
        return speeds[speeds.size() / 2];
    };
    const double firstMedian = medianSpeed(quarterAt[0], quarterAt[1]);
    const double lastMedian = medianSpeed(quarterAt[3], quarterAt[4]);
    std::printf("last/first speed     %.2f (median chunk)\n",
                firstMedian > 0 ? lastMedian / firstMedian : 0.0);
    std::printf("longest timer gap    %.1f ms (10 ms timer)\n", double(maxGap) / 1e6);
    std::printf("console blocks       %d\n", view.blockCount());
    return received == total ? 0 : 1;
}
