#include "application.h"

#include "apppaths.h"
#include "appshell.h"
#include "backgroundwork.h"
#include "dererivcontroller.h"
#include "displaycheck.h"
#include "mainwindow.h"
#include "sessionbus.h"
#include "standarddescriptors.h"
#include "startupreport.h"
#include "terminationsignals.h"
#include "translations.h"

#include <QApplication>
#include <QScopeGuard>

#include <optional>

int runApplication(int argc, char *argv[], const QString &prefix,
                   const std::function<void(QWidget *window)> &beforeShow)
{
    ensureStandardDescriptors();
    // Before anything in Qt asks for the bus.
    const bool noSessionBus = keepSessionBusFromBeingLaunched();
    std::optional<DisplayCheck> displayCheck(std::in_place);
    QApplication app(argc, argv);
    // After the shell has closed its ports, before the application goes: the closes and
    // touches still under way end first, or are left to the kernel after two seconds.
    const auto drain = qScopeGuard([] { BackgroundWork::waitForAll(std::chrono::seconds(2)); });
    displayCheck.reset();
    if (noSessionBus)
        sayNoSessionBus();
    QApplication::setApplicationName(QStringLiteral("Dereriv"));
    QApplication::setDesktopFileName(QStringLiteral("dereriv"));

    const AppPaths paths = prefix.isEmpty()
                               ? AppPaths::fromExecutableDir(QApplication::applicationDirPath())
                               : AppPaths(prefix);
    // Before the window exists: its labels are translated as it is built.
    const bool translated = installTranslations(paths);

    // Before the shell: a signal during its set-up still ends in an orderly quit.
    TerminationSignals terminationSignals;
    AppShell shell(paths);
    reportStartup(paths, int(shell.controller()->availableDevices().size()), translated);
    if (beforeShow)
        beforeShow(shell.window());
    shell.window()->show();
    return app.exec();
}
