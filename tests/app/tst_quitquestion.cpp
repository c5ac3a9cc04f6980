// The question asked before quitting while two uploads run, in English and in German:
// it names both ports and speaks of them in the plural.
#include "apppaths.h"
#include "dererivcontroller.h"
#include "mainwindow.h"
#include "processprobes.h"
#include "translations.h"
#include "windowfixture.h"

#include "intelhexwriter.h"
#include "simulatorprocess.h"

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

// Starts two uploads to simulated boards through the real window, presses Ctrl+Q and compares the
// question's two texts with the expected ones, once for each language row. The rows share one
// process, so what the German row installs would reach a row placed after it. Both uploads must
// still be running when the key is pressed, which is why a large image is written and the avrdude
// processes are counted first. The question is answered with Cancel, and the window has to stay
// open.
class TestQuitQuestion : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    void twoUploadsInThePlural_data()
    {
        QTest::addColumn<bool>("german");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("informativeText");
        // English first: the German string table, once installed, stays.
        QTest::newRow("English") << false
                                 << QStringLiteral("Uploads to board A, board B are still running.")
                                 << QStringLiteral("Quitting stops them and may leave the boards "
                                                   "half-written.");
        QTest::newRow("German") << true
                                << QStringLiteral("Auf board A, board B wird noch hochgeladen.")
                                << QStringLiteral("Beenden stoppt sie und kann die Platinen halb "
                                                  "beschrieben zurücklassen.");
    }
    void twoUploadsInThePlural()
    {
        QFETCH(bool, german);
        QFETCH(QString, text);
        QFETCH(QString, informativeText);
        const AppPaths paths(QStringLiteral(DERERIV_BUILD_PREFIX));
        // Locale and translator go in before the window is built, so that texts set while building
        // it are German too.
        if (german) {
            QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
            QVERIFY(installTranslations(paths));
        }
        WindowFixture app(QStringList{"ttyACM0"}, paths);
        QVERIFY(app.show(true));
        DerErerivController *controller = app.controller();

        SimulatorProcess boardA, boardB;
        QVERIFY2(boardA.start(), qPrintable(boardA.errorString()));
        QVERIFY2(boardB.start(), qPrintable(boardB.errorString()));
        SerialPort portA(QStringLiteral("board A"), boardA.ptyPath());
        SerialPort portB(QStringLiteral("board B"), boardB.ptyPath());
        // Declared after the ports and simulators, so it runs before they are destroyed: uploads
        // end while what they use still exists, also when a check fails early.
        const auto stop = qScopeGuard([&] {
            controller->stopAllUploads();
            controller->setSerialPort(nullptr);
            QTRY_COMPARE_WITH_TIMEOUT(controller->runningUploadPorts(), QStringList{}, 10000);
        });
        const QString hex = m_dir.filePath(QStringLiteral("two.hex"));
        QVERIFY(IntelHexWriter::writeFile(hex, IntelHexWriter::randomFirmware(30 * 1024)));
        controller->setFileChooser([hex](QWidget *) { return hex; });
        // Each click uploads to the port selected at that moment, and the chooser hands over the
        // file without a dialog.
        for (SerialPort *port : {&portA, &portB}) {
            controller->setSerialPort(port);
            app.ui()->uploadButton->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(childProcesses(::getpid(), "avrdude").size(), 2, 10000);

        QTest::keyClick(app.window(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
        // The pointer turns null once the box is destroyed, which is what the wait after Cancel
        // looks for.
        QPointer<QMessageBox> box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QCOMPARE(box->text(), text);
        QCOMPARE(box->informativeText(), informativeText);
        box->button(QMessageBox::Cancel)->click();
        QTRY_VERIFY(!box);
        QVERIFY(app.window()->isVisible());
    }
};

QTEST_MAIN(TestQuitQuestion)
#include "tst_quitquestion.moc"
