// The main thread's cost of one arrival and one departure, through the whole window
// (port list, controller, the port choice and its drawing), with 0, 100 and 500 other
// ports present. Run under umockdev-wrapper.
//
// Cost: the main thread's CPU time from the moment it takes up the uevent until it has
// nothing left to do for it (the choice redrawn included), measured with
// CLOCK_THREAD_CPUTIME_ID; the waits for the uevent to arrive cost none. The notices go
// to no session bus here: their cost is bench/notices'.
#include "mockdevices.h"

#include "apppaths.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "mainwindow.h"
#include "serialportmanager.h"

#include <QApplication>
#include <QComboBox>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Figures
{
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Figures figures(std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * ns.size()))] / 1e6; };
    return {at(0.5), at(0.99), ns.back() / 1e6};
}

// The cost of handling what the testbed was just told, once the choice has `rows` rows.
qint64 handle(MockDevices &devices, const QString &syspath, const char *action,
              const QComboBox *choice, int rows)
{
    devices.announce(syspath, action);
    const qint64 start = threadCpuNs();
    while (choice->count() != rows)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // What the change left queued: the redraw, deferred deletions.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return threadCpuNs() - start;
}

struct Result
{
    int others = 0;
    Figures arrival;
    Figures departure;
};

Result measure(int others, int cycles)
{
    MockDevices devices;
    for (int i = 0; i < others; ++i)
        devices.addUsbSerial(QStringLiteral("ttyUSB%1").arg(i), i + 1);
    const QString measured = devices.addUsbSerial(QStringLiteral("ttyACM0"), 0);
    SerialPortManager ports;
    AppShell shell(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)), &ports);
    shell.window()->show();
    if (!QTest::qWaitForWindowExposed(shell.window()))
        qFatal("the window was not shown");
    auto *choice = shell.window()->findChild<QComboBox *>(QStringLiteral("portComboBox"));
    if (!choice || choice->count() != others + 1)
        qFatal("the choice lists %d ports, not %d", choice ? choice->count() : -1, others + 1);
    // As the user has it: the list opened once, so that its view exists and follows the
    // rows, and another port selected.
    choice->showPopup();
    QCoreApplication::processEvents();
    choice->hidePopup();
    if (others > 0)
        shell.controller()->setSerialPort(ports.availablePorts().constFirst());
    QCoreApplication::processEvents();

    std::vector<qint64> arrivals, departures;
    constexpr int warmUp = 20; // the first events find caches cold and code not yet paged in
    for (int i = -warmUp; i < cycles; ++i) {
        const qint64 departure = handle(devices, measured, "remove", choice, others);
        const qint64 arrival = handle(devices, measured, "add", choice, others + 1);
        if (i >= 0) {
            departures.push_back(departure);
            arrivals.push_back(arrival);
        }
    }
    return {others, figures(arrivals), figures(departures)};
}

} // namespace

int main(int argc, char *argv[])
{
    // Notices would reach the desktop of whoever runs this, 2,000 of them.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 300;
    if (cycles < 1) {
        std::fprintf(stderr, "usage: bench_portchoice [cycles]\n");
        return 2;
    }

    std::vector<Result> results;
    for (int others : {0, 100, 500}) {
        results.push_back(measure(others, cycles));
        const Result &r = results.back();
        std::printf("%3d other ports: arrival p50 %.3f ms p99 %.3f ms max %.3f ms; "
                    "departure p50 %.3f ms p99 %.3f ms max %.3f ms\n",
                    r.others, r.arrival.p50, r.arrival.p99, r.arrival.max, r.departure.p50,
                    r.departure.p99, r.departure.max);
    }
    const Result &none = results.front();
    const Result &most = results.back();
    std::printf("500 / 0 others, medians: arrival %.2f, departure %.2f "
                "(target: <= 1.2; p99 <= 1 ms)\n",
                most.arrival.p50 / none.arrival.p50, most.departure.p50 / none.departure.p50);
    return 0;
}
