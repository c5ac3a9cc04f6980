// Hot-plug latency: from the uevent being sent to portsConnected / portsDisconnected
// being emitted, over many add/remove cycles. Run under umockdev-wrapper.
#include "mockdevices.h"
#include "serialportmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

void report(const char *what, std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    // Nearest-rank pick without interpolation, in milliseconds: of 1000 sorted samples, q = 0.99
    // gives index 990, the 991st smallest. The clamp would matter only for q = 1, which would
    // index one past the end.
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * ns.size()))] / 1e6; };
    std::printf("%-12s n=%zu  p50=%.3f ms  p99=%.3f ms  max=%.3f ms\n", what, ns.size(), at(0.5),
                at(0.99), ns.back() / 1e6);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;

    MockDevices devices;
    // Plugged in before the manager is made, so that the first "remove" has a port to take away.
    const QString syspath = devices.addUsbSerial(QStringLiteral("ttyACM0"), 0);
    SerialPortManager ports;

    QElapsedTimer clock;
    qint64 sentAt = 0;
    std::vector<qint64> arrivals, departures;
    QEventLoop loop;
    QObject::connect(&ports, &SerialPortManager::portsConnected, [&] {
        arrivals.push_back(clock.nsecsElapsed() - sentAt);
        loop.quit();
    });
    QObject::connect(&ports, &SerialPortManager::portsDisconnected, [&] {
        departures.push_back(clock.nsecsElapsed() - sentAt);
        loop.quit();
    });

    clock.start();
    for (int i = 0; i < cycles; ++i) {
        // Removal comes first because the port is present; each cycle leaves it present again for
        // the next.
        for (const char *action : {"remove", "add"}) {
            sentAt = clock.nsecsElapsed();
            devices.announce(syspath, action);
            // Blocks until a handler has stored its sample, so only one event is outstanding and
            // sentAt belongs to it.
            loop.exec();
        }
    }
    report("arrival", arrivals);
    report("departure", departures);
    std::printf("target: arrival p99 <= 10 ms\n");
    return 0;
}
