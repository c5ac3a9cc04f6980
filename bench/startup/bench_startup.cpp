// Start-up: process start to the window's first paint, and the peak memory of that
// process. Prints the median and the worst run; then the same start-up paired with Qt's
// alone (the window from the same interface file with no program behind it, and an empty
// window), runs interleaved so that drift of the machine hits both alike; then with the
// largest catalogue the app accepts (1 MiB of valid profiles) against the shipped one,
// interleaved too.
//   bench_startup [runs] [platform]
// The platform is Qt's: offscreen by default, or xcb with a display (under Xvfb).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

namespace {

constexpr qsizetype catalogueCap = 1024 * 1024;

QString g_platform = QStringLiteral("offscreen");

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Run
{
    double ms = 0;    // process start to first paint
    double cpuMs = 0; // the process's CPU time by then
    long kib = 0;
    int profiles = 0;
};

std::optional<Run> startOnce(const QString &program, const QStringList &arguments = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), g_platform);
    QProcess app;
    app.setProcessEnvironment(env);
    // What Qt says of the platform (offscreen lacks several window calls) is not ours.
    app.setStandardErrorFile(QProcess::nullDevice());
    const qint64 startedAt = monotonicNs();
    app.start(program, arguments);
    if (!app.waitForFinished(30000) || app.exitCode() != 0)
        return std::nullopt;
    long long shownAt = 0;
    long long cpuUs = 0;
    Run run;
    if (std::sscanf(app.readAllStandardOutput().constData(), "%lld %lld %ld %d", &shownAt, &cpuUs,
                    &run.kib, &run.profiles) != 4)
        return std::nullopt;
    run.ms = (shownAt - startedAt) / 1e6;
    run.cpuMs = cpuUs / 1e3;
    return run;
}

std::optional<Run> startApp(const QStringList &arguments = {})
{
    std::optional<Run> run = startOnce(QStringLiteral(STARTUP_APP), arguments);
    if (run && run->profiles == 0)
        return std::nullopt; // no catalogue loaded: not the start-up to measure
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// As many board entries as fit in `size` bytes, the rest blanks: a catalogue at the cap.
QByteArray largestCatalogue(qsizetype size)
{
    QByteArray json = R"({"devices":[)";
    for (int i = 0;; ++i) {
        const QByteArray entry =
            QStringLiteral(R"({ "name": "Board %1", "chip": "ATmega328P", "device": "atmega328p", )"
                           R"("programmer": "arduino", "baud": "115200" })")
                .arg(i)
                .toUtf8();
        if (json.size() + 2 + entry.size() + 2 > size)
            break;
        json += (i ? ",\n" : "\n") + entry;
    }
    json += "]}";
    json.insert(json.size() - 1, QByteArray(size - json.size(), ' '));
    return json;
}

// An installation prefix whose resources are the build tree's, but for the catalogue.
bool makePrefix(const QString &prefix, const QByteArray &catalogue)
{
    const QDir staged(QFileInfo(QStringLiteral(STARTUP_APP)).absolutePath()
                      + QStringLiteral("/../share/dereriv"));
    const QString share = prefix + QStringLiteral("/share/dereriv");
    if (!QDir().mkpath(share))
        return false;
    for (const QString &entry : staged.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (entry != QLatin1String("devices.json")
            && !QFile::link(staged.absoluteFilePath(entry), share + QLatin1Char('/') + entry))
            return false;
    }
    QFile file(share + QStringLiteral("/devices.json"));
    return file.open(QIODevice::WriteOnly) && file.write(catalogue) == catalogue.size();
}

} // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    if (argc > 2)
        g_platform = QString::fromLocal8Bit(argv[2]);
    if (runs < 1) {
        std::fprintf(stderr, "usage: bench_startup [runs] [platform]\n");
        return 2;
    }
    std::printf("platform %s, %d runs each\n", qPrintable(g_platform), runs);

    std::vector<double> ms;
    std::vector<long> kib;
    for (int i = 0; i < runs; ++i) {
        const std::optional<Run> run = startApp();
        if (!run) {
            std::fprintf(stderr, "run %d failed or loaded no catalogue\n", i);
            return 1;
        }
        ms.push_back(run->ms);
        kib.push_back(run->kib);
    }
    std::printf("start-up to first paint: median %.1f ms, worst %.1f ms "
                "(target: median <= 80 ms)\n",
                median(ms), *std::max_element(ms.begin(), ms.end()));
    std::printf("peak memory: %.1f MiB (target: <= 40 MiB)\n",
                *std::max_element(kib.begin(), kib.end()) / 1024.0);

    // One of each in turn, the order swapped every pair.
    const auto paired = [runs](const char *what, const QString &other) {
        std::vector<double> appMs, otherMs, ratios, appCpu, otherCpu, cpuRatios;
        for (int i = 0; i < runs; ++i) {
            std::optional<Run> app, bare;
            if (i % 2 == 0) {
                app = startApp();
                bare = startOnce(other);
            } else {
                bare = startOnce(other);
                app = startApp();
            }
            if (!app || !bare) {
                std::fprintf(stderr, "paired run %d failed\n", i);
                return false;
            }
            appMs.push_back(app->ms);
            otherMs.push_back(bare->ms);
            ratios.push_back(app->ms / bare->ms);
            appCpu.push_back(app->cpuMs);
            otherCpu.push_back(bare->cpuMs);
            cpuRatios.push_back(app->cpuMs / bare->cpuMs);
        }
        std::printf("against %s: Dereriv %.1f ms (CPU %.1f ms), it %.1f ms (CPU %.1f ms); "
                    "ratio, median of pairs: %.3f (min %.3f, max %.3f), CPU %.3f\n",
                    what, median(appMs), median(appCpu), median(otherMs), median(otherCpu),
                    median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), median(cpuRatios));
        return true;
    };
    if (!paired("the same window bare (target: ratio <= 1.1)", QStringLiteral(BARE_WINDOW))
        || !paired("an empty window", QStringLiteral(EMPTY_WINDOW)))
        return 1;

    QTemporaryDir dir;
    QFile shippedFile(QFileInfo(QStringLiteral(STARTUP_APP)).absolutePath()
                      + QStringLiteral("/../share/dereriv/devices.json"));
    if (!dir.isValid() || !shippedFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot prepare the catalogues\n");
        return 1;
    }
    const QByteArray largest = largestCatalogue(catalogueCap);
    const QString shippedPrefix = dir.filePath(QStringLiteral("shipped"));
    const QString largestPrefix = dir.filePath(QStringLiteral("largest"));
    if (!makePrefix(shippedPrefix, shippedFile.readAll()) || !makePrefix(largestPrefix, largest)) {
        std::fprintf(stderr, "cannot prepare the catalogues\n");
        return 1;
    }
    std::vector<double> shippedMs, largestMs;
    long largestKib = 0, shippedKib = 0;
    int shippedProfiles = 0, largestProfiles = 0;
    for (int i = 0; i < runs; ++i) {
        const std::optional<Run> shipped = startApp({shippedPrefix});
        const std::optional<Run> big = startApp({largestPrefix});
        if (!shipped || !big) {
            std::fprintf(stderr, "catalogue run %d failed or loaded no catalogue\n", i);
            return 1;
        }
        shippedMs.push_back(shipped->ms);
        largestMs.push_back(big->ms);
        shippedKib = std::max(shippedKib, shipped->kib);
        largestKib = std::max(largestKib, big->kib);
        shippedProfiles = shipped->profiles;
        largestProfiles = big->profiles;
    }
    const double ratio = median(largestMs) / median(shippedMs);
    std::printf("shipped catalogue (%d profiles): median %.1f ms, peak %.1f MiB\n",
                shippedProfiles, median(shippedMs), shippedKib / 1024.0);
    std::printf("1 MiB catalogue (%d profiles): median %.1f ms, peak %.1f MiB\n", largestProfiles,
                median(largestMs), largestKib / 1024.0);
    std::printf("ratio of medians: %.2f (target: <= 2)\n", ratio);
    return 0;
}
