// Time from a child's write to its text being in the upload console, at 50 writes a
// second. The child stamps each line with CLOCK_MONOTONIC; the stamp is compared when
// the console has appended it. An optional prefill (MiB, written by a child first)
// shows that a full console does not slow the append.
#include "uploadrunner.h"
#include "windowconsole.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

qint64 nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 500;
    const int prefillMiB = argc > 2 ? QByteArray(argv[2]).toInt() : 0;

    WindowConsole view;
    UploadRunner runner;
    view.follow(runner);
    if (prefillMiB > 0) {
        // Written by a child through the runner, as a long upload would: the console
        // is then at its bound and keeps dropping its oldest text.
        QEventLoop filled;
        const auto done =
            QObject::connect(&runner, &UploadRunner::finished, &filled, &QEventLoop::quit);
        runner.start(QStringLiteral(BENCHCHILD), QStringLiteral("."),
                     {QStringLiteral("flood"), QString::number(qint64(prefillMiB) << 20)});
        filled.exec();
        QObject::disconnect(done);
        // The first layout and paint of the full console happen before the child
        // starts, not while its first lines wait.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    std::vector<double> latencies;
    static const QRegularExpression stamp(QStringLiteral("t=(\\d+)\n"));
    QObject::connect(&runner, &UploadRunner::textRead, [&](int, const QString &text) {
        const qint64 now = nowNs();
        for (auto match = stamp.globalMatch(text); match.hasNext();)
            latencies.push_back(double(now - match.next().captured(1).toLongLong()) / 1e6);
    });
    QObject::connect(&runner, &UploadRunner::finished, &app, &QApplication::quit);
    runner.start(QStringLiteral(BENCHCHILD), QStringLiteral("."),
                 {QStringLiteral("ticks"), QString::number(count), QStringLiteral("50")});
    app.exec();

    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))];
    };
    std::printf("writes shown         %zu of %d (%d MiB written into the console first)\n",
                latencies.size(), count, prefillMiB);
    std::printf("latency p50          %.2f ms\n", at(0.50));
    std::printf("latency p99          %.2f ms\n", at(0.99));
    std::printf("latency max          %.2f ms\n", latencies.empty() ? 0.0 : latencies.back());
    return int(latencies.size()) == count ? 0 : 1;
}
