// The application's start-up as main() does it, reporting once the window has been
// exposed with the catalogue loaded: monotonic time in ns, peak RSS in KiB and the number
// of profiles. An optional first argument is the installation prefix to run from
// (the driver makes one with another catalogue); by default, the build tree's.
#include "apppaths.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "mainwindow.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace {

class ExposeProbe : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !m_done) {
            m_done = true;
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }
    bool m_done = false;
};

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dereriv"));
    const QStringList arguments = QApplication::arguments();
    AppShell shell(arguments.size() > 1
                       ? AppPaths(arguments.at(1))
                       : AppPaths::fromExecutableDir(QApplication::applicationDirPath()));
    ExposeProbe probe;
    shell.window()->installEventFilter(&probe);
    shell.window()->show();
    QTimer::singleShot(0, [&] {
        if (!probe.m_done && shell.window()->isVisible())
            probe.eventFilter(nullptr, new QEvent(QEvent::Expose)); // platforms without expose
    });
    const qint64 shownAt = [&] {
        while (!probe.m_done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return monotonicNs();
    }();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%lld %ld %zu\n", static_cast<long long>(shownAt), usage.ru_maxrss,
                shell.controller()->availableDevices().size());
    return 0;
}
