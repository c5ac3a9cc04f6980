#include "apppaths.h"
#include "appshell.h"
#include "mainwindow.h"
#include "standarddescriptors.h"
#include "terminationsignals.h"
#include "translations.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    ensureStandardDescriptors();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dereriv"));
    QApplication::setDesktopFileName(QStringLiteral("dereriv"));

    const AppPaths paths = AppPaths::fromExecutableDir(QApplication::applicationDirPath());
    // Before the window exists: its labels are translated as it is built.
    installTranslations(paths);

    // Before the shell: a signal during its set-up still ends in an orderly quit.
    TerminationSignals terminationSignals;
    AppShell shell(paths);
    shell.window()->show();
    return app.exec();
}
