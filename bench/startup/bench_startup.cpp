// Start-up: process start to window shown with the catalogue loaded, offscreen, and
// the peak memory of that process. Prints the median and the worst run.
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    std::vector<double> ms;
    std::vector<long> kib;
    for (int i = 0; i < runs; ++i) {
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 startedAt = monotonicNs();
        app.start(QStringLiteral(STARTUP_APP), {});
        if (!app.waitForFinished(30000) || app.exitCode() != 0) {
            std::fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
        long long shownAt = 0;
        long maxrss = 0;
        size_t profiles = 0;
        if (std::sscanf(app.readAllStandardOutput().constData(), "%lld %ld %zu", &shownAt, &maxrss,
                        &profiles) != 3 || profiles == 0) {
            std::fprintf(stderr, "run %d: no catalogue or no report\n", i);
            return 1;
        }
        ms.push_back((shownAt - startedAt) / 1e6);
        kib.push_back(maxrss);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("start-up to window shown: median %.1f ms, worst %.1f ms over %d runs "
                "(target: median <= 80 ms)\n",
                ms[ms.size() / 2], ms.back(), runs);
    std::printf("peak memory: %.1f MiB (target: <= 40 MiB)\n",
                *std::max_element(kib.begin(), kib.end()) / 1024.0);
    return 0;
}
