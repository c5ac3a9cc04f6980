// The app as main() makes it, for tests that must treat it as a process of its own:
// the real shell and its signal handling, the given port selected and one upload
// started to it with the given firmware file. Prints "avrdude=<pid>" once avrdude runs;
// if the upload is refused, "refused=<what the console says>", and exits with 4. It goes
// by the app's command name, as other copies see it.
//   apphost PORT-PATH HEX-PATH

#include "apppaths.h"
#include "backgroundwork.h"
#include "appshell.h"
#include "dererivcontroller.h"
#include "mainwindow.h"
#include "processprobes.h"
#include "serialport.h"
#include "sessionholds.h"
#include "uploadsoutlivedisplay.h"
#include "standarddescriptors.h"
#include "terminationsignals.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QScopeGuard>
#include <QThread>

#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    ::prctl(PR_SET_NAME, "dereriv");
    ensureStandardDescriptors();
    QApplication app(argc, argv);
    // As the app: the closes still under way end before the application goes, or are
    // left to the kernel after two seconds.
    const auto drain = qScopeGuard([] { BackgroundWork::waitForAll(std::chrono::seconds(2)); });
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: apphost PORT-PATH HEX-PATH\n");
        return 2;
    }
    TerminationSignals terminationSignals;
    // Outlives the shell, whose controller refers to it.
    SerialPort port(QStringLiteral("board"), arguments.at(1));
    SessionHolds sessionHolds;
    AppShell shell(AppPaths(QStringLiteral(DERERIV_BUILD_PREFIX)));
    sessionHolds.follow(shell.controller());
    sessionHolds.askBeforeLogout(shell.window(), shell.controller());
    UploadsOutliveDisplay uploadsOutliveDisplay(shell.controller());
    shell.window()->show();
    DerErerivController *controller = shell.controller();
    controller->setSerialPort(&port);
    const QString hexPath = arguments.at(2);
    controller->setFileChooser([hexPath](QWidget *) { return hexPath; });
    controller->sendFileButtonAction();
    if (!controller->isUploadRunningOnSelectedPort()) {
        std::printf("refused=%s\n", qPrintable(shell.window()->messageLabel()->text()));
        return 4;
    }

    const QDeadlineTimer deadline(10000);
    QList<qint64> avrdude;
    while ((avrdude = childProcesses(::getpid(), "avrdude")).isEmpty() && !deadline.hasExpired())
        QThread::msleep(10);
    if (avrdude.isEmpty()) {
        std::fprintf(stderr, "apphost: avrdude did not start\n");
        return 3;
    }
    std::printf("avrdude=%lld\n", avrdude.constFirst());
    std::fflush(stdout);
    return app.exec();
}
