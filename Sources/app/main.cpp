#include "apppaths.h"
#include "appshell.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dereriv"));
    QApplication::setDesktopFileName(QStringLiteral("dereriv"));

    AppShell shell(AppPaths::fromExecutableDir(QApplication::applicationDirPath()));
    shell.window()->show();
    return app.exec();
}
