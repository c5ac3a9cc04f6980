// Resident memory of the notifier through a storm of port notices that a notification
// service takes and never answers: before, right after, and some time after the storm.
// Run on a private session bus (see README.md).

#include "portnotifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <cstdio>

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.Notifications");

// VmRSS or VmHWM of this process, in KiB.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// How many calls of each kind have reached the service.
QString serviceCounts()
{
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(
            serviceName, QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.dereriv.Bench"), QStringLiteral("Counts")),
        QDBus::Block, 2000);
    const QVariantList counts = reply.arguments();
    if (counts.size() != 3)
        return QStringLiteral("(service gave no counts)");
    return QStringLiteral("GetCapabilities %1, Notify %2, CloseNotification %3")
        .arg(counts.at(0).toUInt())
        .arg(counts.at(1).toUInt())
        .arg(counts.at(2).toUInt());
}

void postCycle(PortNotifier &notifier, int cycle)
{
    const QString name = QStringLiteral("ttyUSB%1").arg(cycle % 8);
    notifier.post(QStringLiteral("Serial Port Connected"),
                  QStringLiteral("Serial Port %1 was connected to this computer.").arg(name));
    notifier.post(QStringLiteral("Serial Port Disconnected"),
                  QStringLiteral("Serial Port %1 was disconnected from this computer.").arg(name));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int cycles = 1000;
    int settleS = 30;
    int intervalMs = 2;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--settle-s") && i + 1 < args.size())
            settleS = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--interval-ms") && i + 1 < args.size())
            intervalMs = args.at(++i).toInt();
        else
            cycles = args.at(i).toInt();
    }
    if (cycles <= 0 || settleS < 0 || intervalMs < 0) {
        std::fprintf(stderr, "usage: bench_notices [cycles] [--settle-s S] [--interval-ms MS]\n");
        return 1;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus: run under dbus-run-session, see README.md\n");
        return 1;
    }
    // Never the desktop's own bus: the storm is not for a real notification daemon.
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(serviceName);
    if (!owned.isValid() || owned.value()) {
        std::fprintf(stderr, "%s is owned already: run on a private bus, see README.md\n",
                     qPrintable(serviceName));
        return 1;
    }

    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(SILENT_SERVICE)});
    if (!service.waitForReadyRead(20000) || !service.readLine().startsWith("ready")) {
        std::fprintf(stderr, "the silent notification service did not start\n");
        return 1;
    }

    PortNotifier notifier(QString{});
    // Warm-up: one round of calls out, given up and asked again, so that what the bus
    // connection and Qt set up once is there before the first figure.
    for (int i = 0; i < 16; ++i)
        postCycle(notifier, i);
    runFor(11000);

    const qint64 before = statusKiB("VmRSS");
    QElapsedTimer storm;
    storm.start();
    int done = 0;
    // A loop of our own: the application's would run its quit-time steps when it ends.
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(intervalMs);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        postCycle(notifier, done);
        if (++done == cycles) {
            tick.stop();
            loop.quit();
        }
    });
    tick.start();
    loop.exec();
    const qint64 stormMs = storm.elapsed();
    const qint64 afterStorm = statusKiB("VmRSS");
    const QString countsAfterStorm = serviceCounts();

    runFor(settleS * 1000);
    const qint64 afterSettle = statusKiB("VmRSS");
    const qint64 peak = statusKiB("VmHWM");
    const QString countsAfterSettle = serviceCounts();

    service.kill();
    service.waitForFinished();

    const qint64 growth = afterSettle - before;
    const bool met = growth <= 2048;
    std::printf("%d plug/unplug cycles (%d notices) in %lld ms, service never answers Notify\n",
                cycles, 2 * cycles, qint64(stormMs));
    std::printf("calls reached the service: after the storm %s; %d s later %s\n",
                qPrintable(countsAfterStorm), settleS, qPrintable(countsAfterSettle));
    std::printf("RSS before      %8lld KiB\n", before);
    std::printf("RSS after storm %8lld KiB  (%+lld KiB)\n", afterStorm, afterStorm - before);
    std::printf("RSS %2d s later  %8lld KiB  (%+lld KiB)\n", settleS, afterSettle, growth);
    std::printf("peak RSS        %8lld KiB\n", peak);
    std::printf("growth %.2f MiB, target <= 2 MiB: %s\n", double(growth) / 1024.0,
                met ? "met" : "MISSED");
    return met ? 0 : 2;
}
