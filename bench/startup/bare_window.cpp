// Qt's part of the start-up, the measure of Dereriv's own: the application object and
// the main window. Built twice: with the window from Dereriv's interface file and nothing
// behind it (what Qt costs for those widgets, their fonts and their first paint), and as
// an empty main window of the same size, the floor of any Qt window.
#include "firstpaint.h"

#include <QApplication>
#include <QMainWindow>

#ifdef WITH_INTERFACE_FILE
#include "ui_mainwindow.h"
#endif

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
#ifdef WITH_INTERFACE_FILE
    Ui::MainWindow ui;
    ui.setupUi(&window);
#endif
    window.resize(680, 480);
    new FirstPaint(&window, [] { return 0; });
    window.show();
    return app.exec();
}
