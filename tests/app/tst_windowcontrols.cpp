// The window's own controls beyond the choices: the baud-rate choice as the selected
// port's line speed (seen from the far end of a pty), menus and their keys, the About box,
// the icon and the first size.
#include "consolechecks.h"
#include "mnemonics.h"
#include "ptypair.h"
#include "uploadconsole.h"
#include "windowfixture.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QtMath>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

class TestWindowControls : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WindowFixture> m_app;
    const AppPaths m_paths{QStringLiteral(DERERIV_BUILD_PREFIX)};

    MainWindow *window() const { return m_app->window(); }
    Ui::MainWindow *ui() const { return m_app->ui(); }

private slots:
    void initTestCase()
    {
        m_app = std::make_unique<WindowFixture>(QStringList{"ttyACM0"}, m_paths);
        QVERIFY(m_app->show(true));
    }

    void baudChoiceIsTheLineSpeed_data()
    {
        QTest::addColumn<bool>("changeWhileOpen"); // else before the open
        QTest::addColumn<int>("chosen");           // 0: leave the choice as shown at start
        QTest::addColumn<speed_t>("expected");
        QTest::newRow("shown at start") << false << 0 << speed_t(B57600);
        QTest::newRow("chosen before open") << false << 115200 << speed_t(B115200);
        QTest::newRow("chosen while open") << true << 115200 << speed_t(B115200);
    }

    void baudChoiceIsTheLineSpeed()
    {
        QFETCH(bool, changeWhileOpen);
        QFETCH(int, chosen);
        QFETCH(speed_t, expected);
        QComboBox *choice = ui()->baudRateComboBox;
        if (chosen)
            choice->addItem(QString::number(chosen), chosen);
        auto choose = [&] {
            if (chosen)
                choice->setCurrentIndex(choice->count() - 1);
        };

        PtyPair pty;
        SerialPort port(QStringLiteral("ttyPty"), pty.slavePath);
        DerErerivController *controller = m_app->controller();
        const auto restore = qScopeGuard([&] {
            controller->setSerialPort(nullptr);
            if (chosen) {
                choice->setCurrentIndex(0);
                choice->removeItem(choice->count() - 1);
            }
        });
        controller->setSerialPort(&port);
        if (!changeWhileOpen)
            choose();
        controller->openOrClosePort();
        QVERIFY(port.isOpen());
        if (changeWhileOpen)
            choose();
        QCOMPARE(pty.speedSeenByAnotherOpen(), expected);
        QCOMPARE(port.parity(), SerialPort::Parity::None); // the other defaults are left alone
        QCOMPARE(port.numberOfStopBits(), 1);
    }

    void mnemonicsAreUnique()
    {
        const QStringList texts = mnemonicTextsOf(window());
        QVERIFY(texts.contains(ui()->portLabel->text()));
        QVERIFY(texts.contains(ui()->fileMenu->title()));
        const QStringList clashes = mnemonicClashes(texts);
        QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(QStringLiteral("; "))));
        for (const QMenu *menu : {ui()->fileMenu, ui()->portMenu, ui()->helpMenu}) {
            const QStringList inMenu = mnemonicClashes(itemTextsOf(menu));
            QVERIFY2(inMenu.isEmpty(), qPrintable(inMenu.join(QStringLiteral("; "))));
        }
    }

    void keysReachTheActions()
    {
        DerErerivController *controller = m_app->controller();
        SerialPort *acm0 = m_app->ports()->availablePorts().value(0);
        QVERIFY(acm0);
        controller->setSerialPort(acm0);
        QList<QWidget *> askedBy;
        controller->setFileChooser([&](QWidget *parent) {
            askedBy << parent;
            return QString(); // cancelled
        });

        QTest::keyClick(window(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(askedBy, QList<QWidget *>{window()});

        // Alt+P opens the Port menu, whose O opens the selected port.
        QTest::keyClick(window(), Qt::Key_P, Qt::AltModifier);
        QTRY_VERIFY(ui()->portMenu->isVisible());
        QTest::keyClick(ui()->portMenu, Qt::Key_O);
        // Some styles flash the chosen item before triggering it.
        QTRY_VERIFY(acm0->isOpen());
        QVERIFY(!ui()->portMenu->isVisible());
        ui()->actionOpenClosePort->trigger();
        QVERIFY(!acm0->isOpen());
        controller->setSerialPort(nullptr);
    }

    void aboutNamesVersionLicenceAndAvrdude()
    {
        QTest::keyClick(window(), Qt::Key_H, Qt::AltModifier);
        QTRY_VERIFY(ui()->helpMenu->isVisible());
        QTest::keyClick(ui()->helpMenu, Qt::Key_A);
        QTRY_VERIFY(window()->findChild<QMessageBox *>());
        QPointer<QMessageBox> box = window()->findChild<QMessageBox *>();
        QTRY_VERIFY(box->isVisible());

        const QString avrdude = m_paths.auxiliaryExecutable(QStringLiteral("avrdude"));
        const QString target = QFileInfo(avrdude).canonicalFilePath();
        QVERIFY2(!target.isEmpty() && target != avrdude,
                 qPrintable(avrdude)); // the build tree links it
        QCOMPARE(box->windowTitle(), QStringLiteral("About Dereriv"));
        const QString text = box->text();
        for (const QString &part : {QStringLiteral("Dereriv " DERERIV_VERSION),
                                    QStringLiteral("GPL-3.0-or-later"), avrdude, target})
            QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral(" not in: ") + text));

        // A second request shows the same box, not another one.
        ui()->actionAbout->trigger();
        QCOMPARE(window()->findChildren<QMessageBox *>().size(), 1);
        box->button(QMessageBox::Close)->click();
        QTRY_VERIFY(!box);
    }

    void iconAndFirstSize()
    {
        QVERIFY(!window()->windowIcon().pixmap(32, 32).isNull());

        // The whole of a finished progress line, in the console's own font, fits beside a
        // scroll bar.
        QPlainTextEdit *console = ui()->receivedDataTextView;
        const QFontMetrics metrics(UploadConsole::font());
        const int line =
            metrics.horizontalAdvance(QStringLiteral(
                "Writing | ################################################## | 100% 0.92s")) +
            2 * qCeil(console->document()->documentMargin());
        const int room = console->viewport()->width() -
                         (console->verticalScrollBar()->isVisible()
                              ? 0
                              : console->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
        QVERIFY2(room >= line, qPrintable(QStringLiteral("%1 < %2").arg(room).arg(line)));
        // And at least the 80 columns avrdude writes for.
        console->setFont(UploadConsole::font()); // as the first press sets it
        QVERIFY2(consoleColumns(console) >= 80,
                 qPrintable(QString::number(consoleColumns(console))));
        // The size a window is first shown at, before that font is loaded, needed no
        // growing once it was.
        QCOMPARE(MainWindow().width(), window()->width());
    }

    // Last: it ends the application's event loop.
    void ctrlQQuitsAndClosesPorts()
    {
        SerialPort *acm0 = m_app->ports()->availablePorts().value(0);
        m_app->controller()->setSerialPort(acm0);
        m_app->controller()->openOrClosePort();
        QVERIFY(acm0->isOpen());
        window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window()));

        QTimer::singleShot(0, window(),
                           [this] { QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier); });
        // Should the key miss, the loop still ends, with a failure.
        QTimer::singleShot(10000, qApp, [] { QApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!window()->isVisible());
        QVERIFY(!acm0->isOpen());
    }
};

QTEST_MAIN(TestWindowControls)
#include "tst_windowcontrols.moc"
