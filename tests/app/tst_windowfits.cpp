// The first window on a small screen at a large scale: 200 % on 1280×800, as on many
// laptops. Run by its CTest entry on an Xvfb screen of that size with QT_SCALE_FACTOR=2.

#include "windowfixture.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

class TestWindowFits : public QObject
{
    Q_OBJECT

private slots:
    void firstWindowFitsTheScreen()
    {
        WindowFixture app({QStringLiteral("ttyACM0")});
        QVERIFY(app.show());
        MainWindow *window = app.window();
        const QRect screen = window->screen()->availableGeometry();
        QCOMPARE(window->screen()->devicePixelRatio(), 2.0); // the case this is about
        QTRY_VERIFY2(screen.contains(window->frameGeometry()),
                     qPrintable(QStringLiteral("%1×%2 at %3,%4 on %5×%6")
                                    .arg(window->frameGeometry().width())
                                    .arg(window->frameGeometry().height())
                                    .arg(window->x())
                                    .arg(window->y())
                                    .arg(screen.width())
                                    .arg(screen.height())));
        // Once the console's own font is in, too.
        QTest::qWait(200);
        QVERIFY(screen.contains(window->frameGeometry()));
        // Every control and the status line whole inside it, none squeezed to nothing.
        const Ui::MainWindow *ui = app.ui();
        const QList<QWidget *> controls = {
            ui->portComboBox,   ui->deviceComboBox, ui->baudRateComboBox, ui->openCloseButton,
            ui->uploadButton,   ui->stopButton,     ui->receivedDataTextView,
            window->statusBar(), window->messageLabel()};
        for (QWidget *control : controls) {
            const QRect inWindow(control->mapTo(window, QPoint(0, 0)), control->size());
            QVERIFY2(control->isVisible() && !control->size().isEmpty() &&
                         window->rect().contains(inWindow),
                     qPrintable(control->objectName()));
        }
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestWindowFits test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowfits.moc"
