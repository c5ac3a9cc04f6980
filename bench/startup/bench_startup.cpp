// Start-up: process start to window shown with the catalogue loaded, offscreen, and
// the peak memory of that process. Prints the median and the worst run; then the same
// start-up with the largest catalogue the app accepts (1 MiB of valid profiles) against
// the shipped one, runs interleaved so that drift of the machine hits both alike.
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

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Run
{
    double ms = 0;
    long kib = 0;
    size_t profiles = 0;
};

std::optional<Run> startOnce(const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 startedAt = monotonicNs();
    app.start(QStringLiteral(STARTUP_APP), arguments);
    if (!app.waitForFinished(30000) || app.exitCode() != 0)
        return std::nullopt;
    long long shownAt = 0;
    Run run;
    if (std::sscanf(app.readAllStandardOutput().constData(), "%lld %ld %zu", &shownAt, &run.kib,
                    &run.profiles) != 3 || run.profiles == 0)
        return std::nullopt;
    run.ms = (shownAt - startedAt) / 1e6;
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
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs < 1) {
        std::fprintf(stderr, "usage: bench_startup [runs]\n");
        return 2;
    }

    std::vector<double> ms;
    std::vector<long> kib;
    for (int i = 0; i < runs; ++i) {
        const std::optional<Run> run = startOnce({});
        if (!run) {
            std::fprintf(stderr, "run %d failed or loaded no catalogue\n", i);
            return 1;
        }
        ms.push_back(run->ms);
        kib.push_back(run->kib);
    }
    std::printf("start-up to window shown: median %.1f ms, worst %.1f ms over %d runs "
                "(target: median <= 80 ms)\n",
                median(ms), *std::max_element(ms.begin(), ms.end()), runs);
    std::printf("peak memory: %.1f MiB (target: <= 40 MiB)\n",
                *std::max_element(kib.begin(), kib.end()) / 1024.0);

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
    size_t shippedProfiles = 0, largestProfiles = 0;
    for (int i = 0; i < runs; ++i) {
        const std::optional<Run> shipped = startOnce({shippedPrefix});
        const std::optional<Run> big = startOnce({largestPrefix});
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
    std::printf("shipped catalogue (%zu profiles): median %.1f ms, peak %.1f MiB\n",
                shippedProfiles, median(shippedMs), shippedKib / 1024.0);
    std::printf("1 MiB catalogue (%zu profiles): median %.1f ms, peak %.1f MiB\n", largestProfiles,
                median(largestMs), largestKib / 1024.0);
    std::printf("ratio of medians: %.2f (target: <= 2)\n", ratio);
    return 0;
}
